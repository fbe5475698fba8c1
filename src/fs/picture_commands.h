// Commands for pictures of files: thumbnails (inline and cached), folder
// artwork, pixel sizes and the viewer's decoded pictures.
#pragma once

#include "core/call.h"
#include "core/runtime.h"

namespace tx::fs {

core::Task<void> handle_get_system_thumbnail(core::Call call);
core::Task<void> handle_get_system_thumbnail_file(core::Call call);
core::Task<void> handle_get_folder_artwork(core::Call call);
core::Task<void> handle_get_image_dimensions(core::Call call);
core::Task<void> handle_get_decoded_image(core::Call call);

}  // namespace tx::fs
