// A share's answers, from the request as the server hands it over to the
// response it writes: pages, files, ranges, the sign-in gate and the
// refusals, over a small folder made per test.
#include "share/share_request_routing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <functional>
#include <future>

#include "share/share_pages.h"
#include "share/share_preparation.h"
#include "share/web_locale.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"
#include "test_support/wait_deadline.h"

namespace tx::share {
namespace share_routing_test {

constexpr std::string_view kHost = "10.77.0.1:8080";
constexpr std::string_view kPeer = "10.77.0.2";

// One request as a test words it; call() fills in the rest. An unset body reads as an empty one,
// and an empty peer stands for a connection whose address is not known.
struct Call {
  std::string method = "GET";
  std::string target;
  http::HeaderList headers;
  std::string peer = std::string(kPeer);
  std::optional<std::string> body;
  // Runs while the handler waits for the body; set, the body never comes.
  std::function<void()> body_never_comes;
};

const std::string* header(const http::Response& response, std::string_view name) {
  return http::find_header(response.headers, name);
}

// The parameters are taken by value so that the coroutine's frame owns them: it runs on the
// runtime's threads, and references into the caller's frame would tie it to how long the caller
// stays there.
core::Task<void> answer_into(std::shared_ptr<const ShareService> service, http::Request request,
                             std::shared_ptr<std::promise<http::Response>> answer) {
  answer->set_value(co_await handle_share_request(std::move(service), std::move(request)));
}

// Drives handle_share_request without a socket. A test first calls share_folder() or share(),
// which prepares the share and builds the service, then call() or get(), which run the handler on
// the runtime and block until the response is there. Nothing goes over a network, so a file's
// answer is checked through file_body's offset and length rather than through bytes received.
class ShareRouting : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root() / "docs");
    // A thousand bytes keep the range sums easy to follow, and stay below 1024, so the listing
    // shows "1000 B" and not a KB figure.
    std::string bytes(1000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
    test::write_file(root() / "data.bin", bytes);
    for (const char* name : {"Zeta", "alpha", "Beta", "movie.mp4", "photo.jpg", "a&b'c.txt", "a<b.txt"})
      test::write_file(root() / name, "x");
    test::write_file(root() / "empty.txt", "");
    // The link and the pipe are there to be refused: both are real entries of the folder, so their
    // 403 can be told apart from the 404 of a missing name.
    std::filesystem::create_symlink(root() / "alpha", root() / "link");
    ::mkfifo((root() / "pipe").c_str(), 0600);
    // Lies beside the shared folder, not in it, so it can be shared as a resource of its own. 1536
    // / 1024 gives the "1.5 KB" that the top page shows.
    test::write_file(dir_.path() / "single.pdf", std::string(1536, 'p'));
  }

  std::filesystem::path root() const { return dir_.path() / "shared"; }

  // Replaces context_ and service_ together, so id() and the service always speak of the same
  // share. The Host list and the runtime pointer are set before the service becomes const through
  // service_.
  void share(ShareRequest request) {
    request.profile_id = request.profile_id.empty() ? "personal" : request.profile_id;
    auto prepared = prepare_share(request, nullptr);
    ASSERT_TRUE(prepared) << prepared.error().text();
    context_ = std::shared_ptr<const ShareContext>(std::move(*prepared));
    auto service = std::make_shared<ShareService>();
    service->share = context_;
    service->allowed_hosts = {std::string(kHost)};
    service->runtime = &runtime_;
    service_ = service;
  }
  // Shares the folder as resource 0 and the PDF as resource 1, so paths read /ID/0/data.bin and
  // /ID/1/single.pdf. With folder_contents the PDF is dropped and the folder's entries sit
  // directly below the ID, as in /ID/docs/.
  void share_folder(std::optional<std::string> password = std::nullopt, bool folder_contents = false) {
    ShareRequest request;
    request.paths = {root().string(), (dir_.path() / "single.pdf").string()};
    if (folder_contents) request.paths.pop_back();
    request.folder_contents = folder_contents;
    request.password = std::move(password);
    share(std::move(request));
  }

  // Needs a share prepared before: context_ is null until then.
  std::string id() const { return context_->id; }

  http::Response call(Call call) {
    http::Request request;
    request.method = call.method;
    request.target = call.target;
    request.headers = std::move(call.headers);
    // Added only when the test gave no Host, so a test can send a wrong one and still have it be
    // the only one.
    if (!http::find_header(request.headers, "host")) request.headers.emplace_back("Host", std::string(kHost));
    request.peer_address = call.peer;
    const std::optional<std::string> body = call.body;
    // The reader holds its own copies of the body and the callback, because the handler calls it
    // on another thread. It keeps the server's contract: a body over the handler's limit, or one
    // that does not come in time, is nullopt, while an empty body is an empty string.
    request.read_body = [body, waiting = call.body_never_comes](
                            std::size_t limit, std::chrono::milliseconds) -> core::Task<std::optional<std::string>> {
      if (waiting) {
        waiting();
        co_return std::nullopt;  // as the server answers a body past its time
      }
      if (body && body->size() > limit) co_return std::nullopt;
      co_return body.value_or("");
    };
    auto answer = std::make_shared<std::promise<http::Response>>();
    auto future = answer->get_future();
    // The exception callback does nothing: a handler that throws never fulfils the promise, so the
    // failure shows up in the wait below.
    runtime_.spawn(answer_into(service_, std::move(request), answer), [](std::exception_ptr) {});
    return test::get_within(future, "the share's answer to " + call.method + " " + call.target);
  }
  http::Response get(std::string target, http::HeaderList headers = {}) {
    return call({.target = std::move(target), .headers = std::move(headers)});
  }

  // Declared first and so destroyed last: the service holds a plain pointer to the runtime, and
  // service_, context_ and the folder go before it.
  core::Runtime runtime_{2, 2};
  test::TempDir dir_;
  std::shared_ptr<const ShareContext> context_;
  std::shared_ptr<const ShareService> service_;
};

TEST_F(ShareRouting, TopLevelListsTheResourcesInOrderInTheVisitorsLanguage) {
  share_folder();
  // There is no fr-CA catalog, so the answer falls to fr, the next language in the header.
  const http::Response page = get("/" + id() + "/", {{"Accept-Language", "fr-CA,fr;q=0.9"}});
  EXPECT_EQ(page.status, 200);
  const std::vector<std::string> names = [&] {
    std::vector<std::string> out;
    for (const auto& [name, value] : page.headers) out.push_back(name);
    return out;
  }();
  // Compares whole lists, so a header that is added, lost or moved fails here, not only a wrong
  // value.
  EXPECT_EQ(names, (std::vector<std::string>{"Cache-Control", "x-content-type-options", "referrer-policy",
                                             "content-security-policy", "content-type", "content-length"}));
  EXPECT_EQ(*header(page, "content-type"), "text/html; charset=utf-8");
  // The policy carries the digest of the exact script bytes the page holds.
  const std::string& script = share_page_script();
  EXPECT_NE(page.body.find("<script>" + script + "</script>"), std::string::npos);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
  // The 32 bytes of the digest become 44 base64 characters and a closing NUL, 45 in all, which fit
  // in 64. The NUL lets the buffer be read as a C string below.
  unsigned char encoded[64] = {};
  EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  EXPECT_NE(header(page, "content-security-policy")
                ->find("script-src 'sha256-" + std::string(reinterpret_cast<const char*>(encoded)) + "';"),
            std::string::npos);
  // A browser turns carriage returns into line feeds while parsing HTML and hashes the result.
  // With a '\r' in the script, the digest over the served bytes would no longer match and the
  // policy would block it.
  EXPECT_EQ(script.find('\r'), std::string::npos);
  EXPECT_NE(page.body.find(R"(<html lang="fr">)"), std::string::npos);
  EXPECT_NE(page.body.find("<h1>" + web_text("fr", "sharedFiles") + "</h1>"), std::string::npos);
  const std::size_t folder = page.body.find(R"(href="/)" + id() + R"(/0/")");
  const std::size_t file = page.body.find(R"(href="/)" + id() + R"(/1/single.pdf")");
  // Both must be found before they are compared: npos is the largest value, so a missing file link
  // would still pass as coming after the folder.
  ASSERT_NE(folder, std::string::npos);
  ASSERT_NE(file, std::string::npos);
  EXPECT_LT(folder, file);
  EXPECT_NE(page.body.find("PDF · 1.5 KB"), std::string::npos);
  EXPECT_NE(page.body.find("2 éléments"), std::string::npos);
  // The same page at /ID and //ID//.
  EXPECT_EQ(get("/" + id()).status, 200);
  EXPECT_EQ(get("//" + id() + "//").status, 200);
}

TEST_F(ShareRouting, FolderListingSortsEscapesAndLeavesOutWhatCannotBeServed) {
  share_folder();
  const http::Response page = get("/" + id() + "/0/");
  ASSERT_EQ(page.status, 200);
  std::vector<std::size_t> at;
  // The expected order: the folder first, then the files by name without regard to case, so alpha
  // comes before Beta although 'B' is the smaller byte. The angle brackets tie each search to an
  // element's whole text, so a name inside a link address does not count.
  for (const char* name : {">docs<", ">a&amp;b&#39;c.txt<", ">alpha<", ">Beta<", ">data.bin<", ">Zeta<"})
    at.push_back(page.body.find(name));
  // Checked before the order, since npos for the last name would still leave the positions sorted.
  for (std::size_t i = 0; i < at.size(); ++i) ASSERT_NE(at[i], std::string::npos) << i;
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
  EXPECT_EQ(page.body.find(">link<"), std::string::npos);
  EXPECT_EQ(page.body.find("a&lt;b.txt"), std::string::npos);  // not a name the share serves
  EXPECT_EQ(page.body.find(">pipe<"), std::string::npos);
  const std::string prefix = "/" + id() + "/0/";
  // The same name is written in two ways: in the address & and ' become %26 and %27, while the
  // visible text carries &amp; and &#39;.
  EXPECT_NE(page.body.find(R"(href=")" + prefix + R"(a%26b%27c.txt?download=1")"), std::string::npos);
  EXPECT_NE(page.body.find(R"(href=")" + prefix + R"(movie.mp4?play=1")"), std::string::npos);
  EXPECT_NE(page.body.find(R"(data-media="video" data-src=")" + prefix + R"(movie.mp4")"), std::string::npos);
  EXPECT_NE(page.body.find(R"(data-media="image" data-src=")" + prefix + R"(photo.jpg" data-bytes="1")"),
            std::string::npos);
  EXPECT_NE(page.body.find("BIN · 1000 B"), std::string::npos);
  EXPECT_NE(page.body.find(R"(<a class="back" href="/)" + id() + R"(/">)"), std::string::npos);
  // An empty folder, and the refusals of what the listing leaves out.
  EXPECT_NE(get(prefix + "docs/").body.find("No files in this folder."), std::string::npos);
  EXPECT_EQ(get(prefix + "link").status, 403);
  EXPECT_EQ(get(prefix + "pipe").status, 403);
  EXPECT_EQ(get(prefix + "missing").status, 404);
  // data.bin is a file, so nothing can lie below it, and the path counts as missing rather than
  // forbidden.
  EXPECT_EQ(get(prefix + "data.bin/x").status, 404);
  // Only indexes 0 and 1 exist, so 5 is missing, and so is x, which is no number. A leading plus
  // is read as part of the number: +1 is resource 1, the PDF.
  EXPECT_EQ(get("/" + id() + "/5/").status, 404);
  EXPECT_EQ(get("/" + id() + "/x/").status, 404);
  EXPECT_EQ(get("/" + id() + "/+1/").status, 200);
  // A single shared file answers to its own name only; any other name after its index is missing.
  EXPECT_EQ(get("/" + id() + "/1/other.pdf").status, 404);
}

// Deeper paths are opened in one lookup where nothing on the way refuses;
// whatever does must give the answer the step-by-step walk gives.
TEST_F(ShareRouting, DeepPathsKeepEveryRefusal) {
  std::filesystem::create_directories(root() / "docs/inner");
  test::write_file(root() / "docs/inner/deep.txt", "deep");
  std::filesystem::create_directory_symlink(root() / "docs", root() / "linked");
  std::filesystem::create_directory_symlink("/nonexistent/folder", root() / "dangling");
  std::filesystem::create_symlink(root() / "data.bin", root() / "docs/file-link");
  ::mkfifo((root() / "docs/inner/pipe").c_str(), 0600);
  share_folder(std::nullopt, /*folder_contents=*/true);
  const std::string prefix = "/" + id() + "/";
  // A link gives 403 wherever it stands in the path, as the last step or on the way, and even when
  // its target does not exist (dangling/x). 404 is left for names that are absent and for paths
  // that go on below a file.
  const struct {
    std::string path;
    int status;
  } cases[] = {
      {"docs/inner/deep.txt", 200}, {"docs/inner/", 200},         {"linked/inner/deep.txt", 403},
      {"linked/", 403},             {"dangling/x", 403},          {"docs/file-link", 403},
      {"docs/inner/pipe", 403},     {"docs/inner/missing", 404},  {"docs/inner/deep.txt/x", 404},
      {"missing/deep.txt", 404},
  };
  for (const auto& c : cases) EXPECT_EQ(get(prefix + c.path).status, c.status) << c.path;
  EXPECT_EQ(get(prefix + "docs/inner/deep.txt").body, "");  // sent from the file, not the body
  // The shared folder moved elsewhere: what its handle still reaches lies
  // outside the shared path.
  std::filesystem::rename(root(), dir_.path() / "moved");
  // The files still exist under "moved" and the share is still running, so the 403 comes from the
  // check of where the opened entry now lies, not from a failed lookup.
  EXPECT_EQ(get(prefix + "docs/inner/deep.txt").status, 403);
  EXPECT_EQ(get(prefix + "docs/inner/").status, 403);
}

TEST_F(ShareRouting, FileAnswersHonourOneRange) {
  share_folder();
  const std::string file = "/" + id() + "/0/data.bin";
  // Offset and length are what file_body must hold. "bytes=-300" asks for the last 300 bytes: 1000
  // - 300 = 700, so 700 to 999. "bytes=1000-" starts just past the last byte, 999. Two ranges at
  // once are refused as a whole rather than answered with the first.
  const struct {
    std::optional<std::string> range;
    int status;
    std::string content_range;
    std::uint64_t offset;
    std::uint64_t length;
  } cases[] = {
      {std::nullopt, 200, "", 0, 1000},
      {"bytes=0-499", 206, "bytes 0-499/1000", 0, 500},
      {"bytes=900-", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=-300", 206, "bytes 700-999/1000", 700, 300},
      {"bytes=1000-", 416, "bytes */1000", 0, 0},
      {"bytes=0-1,5-6", 416, "bytes */1000", 0, 0},
      {"bytes=\x01" "0-1", 416, "bytes */1000", 0, 0},
  };
  // The case with the control character splits its literal in two because a hex escape takes every
  // hex digit that follows: "\x010" would be read as one escape, not as byte 1 and a zero.
  for (const auto& c : cases) {
    http::HeaderList headers;
    if (c.range) headers.emplace_back("Range", *c.range);
    const http::Response response = get(file, headers);
    SCOPED_TRACE(c.range.value_or("(none)"));
    EXPECT_EQ(response.status, c.status);
    const std::string* content_range = header(response, "Content-Range");
    EXPECT_EQ(content_range ? *content_range : "", c.content_range);
    // A refused range names the file's size in Content-Range but sends nothing, so the checks on
    // the body and its headers do not apply.
    if (c.status == 416) {
      EXPECT_FALSE(response.file_body);
      continue;
    }
    ASSERT_TRUE(response.file_body);
    EXPECT_EQ(response.file_body->offset, c.offset);
    EXPECT_EQ(response.file_body->length, c.length);
    EXPECT_EQ(*header(response, "Content-Length"), std::to_string(c.length));
    EXPECT_EQ(*header(response, "Content-Type"), "application/octet-stream");
    EXPECT_EQ(*header(response, "Content-Disposition"), "attachment; filename*=UTF-8''data.bin");
    EXPECT_EQ(*header(response, "Accept-Ranges"), "bytes");
  }
  // Range counts for GET only. HEAD describes the whole file, 200 with all 1000 bytes as the
  // length, and opens no file body.
  const http::Response head = call({.method = "HEAD", .target = file, .headers = {{"Range", "bytes=0-1"}}});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(*header(head, "Content-Length"), "1000");
  EXPECT_FALSE(header(head, "Content-Range"));
  EXPECT_FALSE(head.file_body);
  // An empty file has no byte 0, so even "bytes=0-" cannot be met; without a range the same file
  // is an ordinary 200 of length 0.
  EXPECT_EQ(get("/" + id() + "/0/empty.txt", {{"Range", "bytes=0-"}}).status, 416);
  EXPECT_EQ(*header(get("/" + id() + "/0/empty.txt"), "Content-Length"), "0");
  // An image is shown in the browser unless the query asks for a download; data.bin above is an
  // attachment without asking.
  EXPECT_EQ(*header(get("/" + id() + "/0/photo.jpg"), "Content-Disposition"), "inline; filename*=UTF-8''photo.jpg");
  EXPECT_EQ(*header(get("/" + id() + "/0/photo.jpg?download=1"), "Content-Disposition"),
            "attachment; filename*=UTF-8''photo.jpg");
  EXPECT_EQ(*header(get("/" + id() + "/1/"), "Content-Disposition"), "inline; filename*=UTF-8''single.pdf");
  EXPECT_FALSE(header(get(file), "contentfeatures.dlna.org"));
}

TEST_F(ShareRouting, PathsQueriesAndMethods) {
  share_folder();
  const std::string top = "/" + id() + "/";
  // With the slash the target is 8194 characters long. The 414 comes instead of the 404 that an
  // unknown ID would get, so the length is judged first.
  EXPECT_EQ(get("/" + std::string(8193, 'a')).status, 414);
  EXPECT_EQ(get(top + "%zz").status, 400);
  // %2e is a dot, so the name decodes to "a..". Nothing of that name exists, and the 400 instead
  // of 404 shows that the name itself is refused.
  EXPECT_EQ(get(top + "0/a%2e%2e/").status, 400);
  const http::Response unknown = get("/" + std::string(48, 'f') + "/");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_NE(unknown.body.find(web_text("en", "unavailableBody")), std::string::npos);
  EXPECT_EQ(get("/_tx/" + id() + "/device.xml").status, 404);  // not a media share
  // The brand image is chosen by the query alone, so the path below the ID need not exist. The
  // query must match as a whole: with "&x=1" added, the answer is something else.
  const http::Response brand = get(top + "anything?asset=brand");
  EXPECT_EQ(brand.status, 200);
  EXPECT_EQ(*header(brand, "Content-Type"), "image/png");
  EXPECT_EQ(brand.body, share_brand_image());
  EXPECT_TRUE(brand.body.starts_with("\x89PNG"));
  EXPECT_NE(get(top + "?asset=brand&x=1").body, share_brand_image());
  const http::Response post = call({.method = "POST", .target = top});
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(*header(post, "Allow"), "GET, HEAD");
  // The status query means something only at the share's top, where it gets an empty 204.
  EXPECT_EQ(get(top + "?status=1").status, 204);
  EXPECT_EQ(get(top + "0?status=1").status, 200);  // an ordinary request below the top
  // With play=1 the answer is an HTML page whose video element loads the same path without the
  // query; the back link leads to the folder holding the file.
  const http::Response video = get(top + "0/movie.mp4?play=1");
  EXPECT_NE(video.body.find(R"(<video controls playsinline preload="metadata" src=")" + top + R"(0/movie.mp4")"),
            std::string::npos);
  EXPECT_NE(video.body.find(R"(<a class="back" href=")" + top + R"(0/">)"), std::string::npos);
  // A Host that is not the share's own address is refused before anything else.
  EXPECT_EQ(get(top, {{"Host", "rebound.example:8080"}}).status, 403);
  // The address is right and only the port differs: the Host is compared with its port.
  EXPECT_EQ(call({.target = top, .headers = {{"Host", "10.77.0.1:8081"}}}).status, 403);
}

TEST_F(ShareRouting, ListingsStopAtTenThousandEntries) {
  share_folder(std::nullopt, true);
  for (int i = 0; i < 9'994; ++i) test::write_file(root() / "docs" / ("f" + std::to_string(i)), "");
  EXPECT_EQ(get("/" + id() + "/docs/").status, 200);  // 9,994 + the six of the fixture below docs? none: 9,994
  // Brings the folder to exactly 10,000 entries, which is still listed. The 10,001st, CON, turns
  // the answer into 507, although that name would never appear in the list.
  for (int i = 9'994; i < 10'000; ++i) test::write_file(root() / "docs" / ("f" + std::to_string(i)), "");
  const http::Response full = get("/" + id() + "/docs/");
  EXPECT_EQ(full.status, 200);
  test::write_file(root() / "docs" / "CON", "");  // skipped, but still counted
  EXPECT_EQ(get("/" + id() + "/docs/").status, 507);
}

TEST_F(ShareRouting, SignInGate) {
  share_folder("2468");
  const std::string top = "/" + id() + "/";
  const http::Response locked = get(top + "0/data.bin");
  EXPECT_EQ(locked.status, 401);
  // The sign-in form posts back to the share, and that POST's Origin is checked. Under a
  // no-referrer policy browsers send "Origin: null" with such a form; same-origin keeps the real
  // one.
  EXPECT_EQ(*header(locked, "referrer-policy"), "same-origin");
  EXPECT_FALSE(header(locked, "retry-after"));
  EXPECT_NE(locked.body.find(R"(action="/)" + id() + R"(/?unlock=1")"), std::string::npos);
  EXPECT_EQ(call({.method = "HEAD", .target = top}).status, 401);
  EXPECT_EQ(get(top + "x?asset=brand").status, 200);  // the brand image needs no sign-in
  // Sessions and attempts are kept by the visitor's address, so a request without one is refused
  // instead of being shown the sign-in page.
  EXPECT_EQ(call({.target = top, .peer = ""}).status, 403);

  // Posts to /ID///?unlock=1: the extra slashes show that the sign-in path is recognised after
  // empty segments are dropped.
  const auto sign_in = [&](std::string body, std::string peer = std::string(kPeer), http::HeaderList headers = {}) {
    return call({.method = "POST", .target = top + "//?unlock=1", .headers = std::move(headers), .peer = peer,
                 .body = std::move(body)});
  };
  EXPECT_EQ(sign_in("code=2468", std::string(kPeer), {{"Sec-Fetch-Site", "cross-site"}}).status, 403);
  EXPECT_EQ(sign_in("code=2468", std::string(kPeer), {{"Origin", "http://evil.example"}}).status, 403);
  const http::Response wrong = sign_in("code=1357");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_NE(wrong.body.find("Incorrect PIN or password."), std::string::npos);
  // Not the sign-in POST: /ID/x with the query is answered by the sign-in page.
  EXPECT_EQ(call({.method = "POST", .target = top + "x?unlock=1", .body = "code=2468"}).status, 401);

  // Fields other than code are passed over, and an Origin that equals the share's own address is
  // let through.
  const http::Response signed_in = sign_in("other=1&code=2468", std::string(kPeer), {{"Origin", "http://" + std::string(kHost)}});
  ASSERT_EQ(signed_in.status, 303);
  EXPECT_EQ(*header(signed_in, "Location"), top);
  const std::string cookie = *header(signed_in, "Set-Cookie");
  ASSERT_TRUE(cookie.starts_with("tx_share="));
  // "tx_share=" is 9 characters long and the token 48. The Max-Age of 28800 seconds is 8 hours.
  const std::string token = cookie.substr(9, 48);
  EXPECT_EQ(cookie, "tx_share=" + token + "; Path=/" + id() + "/; HttpOnly; SameSite=Strict; Max-Age=28800");
  // Only the first tx_share cookie counts. A valid one followed by a bad one passes; an empty one
  // before the valid one does not.
  EXPECT_EQ(get(top + "0/data.bin", {{"Cookie", "a=b; tx_share=" + token + "; tx_share=zzz"}}).status, 200);
  EXPECT_EQ(get(top + "0/data.bin", {{"Cookie", "tx_share=; tx_share=" + token}}).status, 401);
  // The session belongs to the address that signed in.
  EXPECT_EQ(call({.target = top, .headers = {{"Cookie", "tx_share=" + token}}, .peer = "10.77.0.3"}).status, 401);

  // Two POSTs counted so far from this address (cross-site and foreign
  // origin are refused before counting): three more, then 429 even when right.
  EXPECT_EQ(sign_in("code=0000").status, 401);
  EXPECT_EQ(sign_in("code=").status, 401);
  // The fifth counted attempt of this address. A right code is counted like a wrong one, and the
  // sixth is refused whatever it says.
  EXPECT_EQ(sign_in("code=2468").status, 303);
  const http::Response limited = sign_in("code=2468");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(*header(limited, "retry-after"), "60");
  EXPECT_EQ(sign_in("code=2468", "10.77.0.9").status, 303);  // another address has its own count
  EXPECT_EQ(sign_in(std::string(1025, 'x'), "10.77.0.10").status, 413);
  // A lone 0xff byte is not valid UTF-8, so the form is malformed (400) rather than wrong (401).
  EXPECT_EQ(sign_in("code=\xff", "10.77.0.11").status, 400);
  EXPECT_EQ(sign_in("code=%32%34+68", "10.77.0.12").status, 401);  // "24 68": plus is a space
}

// Guesses from many addresses: past ten wrong codes the whole share spaces
// its verifications (a delay of an hour here, so nothing races), refusing
// before a permit is spent or an address counted, and the right code waits
// like any other.
TEST_F(ShareRouting, WrongCodesFromManyAddressesSlowTheWholeShare) {
  share_folder("2468");
  // The rules are changed before the first request, while no handler can be reading them.
  WebAuth& auth = *context_->auth;
  auth.throttle.rules.first_delay = std::chrono::hours(1);
  auth.throttle.rules.longest_delay = std::chrono::hours(1);
  const std::string unlock = "/" + id() + "/?unlock=1";
  const auto sign_in = [&](std::string code, std::string peer) {
    return call({.method = "POST", .target = unlock, .peer = std::move(peer), .body = "code=" + code});
  };
  // Each guess has an address of its own, so the limit of five per address never steps in and what
  // follows is the share-wide throttle alone.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(sign_in("1111", "10.78.0." + std::to_string(i)).status, 401) << i;
  EXPECT_EQ(sign_in("1112", "10.78.0.10").status, 401);  // verified: it starts the spacing
  const http::Response spaced = sign_in("2468", "10.78.1.1");
  EXPECT_EQ(spaced.status, 429);
  EXPECT_NE(spaced.body.find("Try again in a minute."), std::string::npos);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(sign_in("1113", "10.79." + std::to_string(i / 250) + "." + std::to_string(i % 250)).status, 429) << i;
  std::lock_guard lock(auth.lock);
  // Ten free guesses and the one that started the spacing. The right code and the 300 guesses
  // after it were refused without leaving an entry.
  EXPECT_EQ(auth.attempts.size(), 11u) << "refused guesses were counted against their addresses";
  EXPECT_EQ(auth.permits->available(), 2);
}

// A sign-in whose body never comes holds no permit while it waits and
// counts as no attempt of its address.
TEST_F(ShareRouting, ASignInWithoutItsBodyHoldsNoPermitAndCountsNoAttempt) {
  share_folder("2468");
  WebAuth& auth = *context_->auth;
  const std::string unlock = "/" + id() + "/?unlock=1";
  std::vector<int> permits_while_waiting;
  // Six rounds, one more than an address may attempt. Were they counted, the right code at the end
  // would get 429 instead of 303.
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(call({.method = "POST", .target = unlock, .body_never_comes = [&] {
                      // Runs on a runtime thread while call() blocks the test, so the vector is
                      // never touched by two threads at once, and waiting for the answer makes the
                      // entry visible here.
                      permits_while_waiting.push_back(auth.permits->available());
                    }}).status,
              413);
  EXPECT_EQ(permits_while_waiting, std::vector<int>(6, 2));
  {
    std::lock_guard lock(auth.lock);
    EXPECT_TRUE(auth.attempts.empty());
  }
  EXPECT_EQ(call({.method = "POST", .target = unlock, .body = "code=2468"}).status, 303);
}

TEST_F(ShareRouting, ProtectedSharesAreNeverMediaServers) {
  ShareRequest request;
  request.paths = {root().string()};
  request.password = "2468";
  // Asks for both a password and a media share; the password wins during preparation, and no error
  // is raised.
  request.media_share = true;
  share(request);
  EXPECT_FALSE(context_->media_share);
  // 404 and not 401: the media paths do not exist for this share, so they do not lead to the
  // sign-in page either.
  EXPECT_EQ(get("/_tx/" + id() + "/stream/0/movie.mp4").status, 404);
}

}  // namespace share_routing_test
}  // namespace tx::share
