class PhotoCache {}
