/*
 * Answers one HTTP request to a running share. handle_share_request checks the Host header, splits
 * the target, hands media server paths to media_endpoint, compares the share id and passes a
 * protected share through sign_in_gate; only then does find_share_target open what the path names,
 * and the result becomes a file, a listing, a video page or an error page. The coroutines hold the
 * ShareService by shared pointer, so it outlives their waits. Sessions and sign-in attempts are
 * shared between requests and are used under auth.lock, which is released before each co_await.
 */
#include "share/share_request_routing.h"

#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "json/utf8.h"
#include "platform/lowercase_text.h"
#include "share/share_file_response.h"
#include "share/share_pages.h"
#include "share/share_response.h"
#include "share/share_target.h"
#include "share/web_locale.h"

namespace tx::share {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kSignInBodyLimit = 1024;
constexpr std::size_t kControlBodyLimit = 65'536;
constexpr auto kBodyTimeLimit = 5'000ms;
// Counted per peer address in a window that opens with the first counted attempt: after five, the
// sixth is refused until 60 seconds have passed since the first.
constexpr std::uint8_t kSignInsPerMinute = 5;

struct Target {
  std::string path;
  std::optional<std::string> query;
};

// Takes the "/path?query" form only, and leaves both parts percent-encoded:
// "/id/0/a%20b?download=1" gives the path "/id/0/a%20b" and the query "download=1". Decoding here
// would turn an encoded slash into a separator before split_share_path sees it.
std::optional<Target> split_target(std::string_view text) {
  const auto parsed = boost::urls::parse_origin_form(text);
  if (!parsed) return std::nullopt;
  Target target;
  target.path = std::string(parsed->encoded_path());
  if (target.path.empty()) target.path = "/";
  if (parsed->has_query()) target.query = std::string(parsed->encoded_query());
  return target;
}

// The whole query has to match, so "download=1&x=2" is not a download request. No query at all
// matches nothing.
bool query_is(const Target& target, std::string_view expected) { return target.query && *target.query == expected; }

// A value that is not visible text counts as a missing header, so callers have a single null case
// to handle.
const std::string* first_visible_header(const http::HeaderList& headers, std::string_view name) {
  const std::string* value = http::find_header(headers, name);
  return value != nullptr && is_visible_header_text(*value) ? value : nullptr;
}

std::string_view trim_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The token of the first "tx_share=" piece of the first cookie header.
std::optional<std::string> session_token(const http::HeaderList& headers) {
  const std::string* cookie = http::find_header(headers, "cookie");
  if (cookie == nullptr || !is_visible_header_text(*cookie)) return std::nullopt;
  std::string_view rest = *cookie;
  // For "a=1; tx_share=abc" the first piece fails, the second is trimmed of its leading space and
  // gives "abc", the text after the nine characters of "tx_share=". A later piece of the same name
  // is not looked at.
  for (;;) {
    const std::size_t semicolon = rest.find(';');
    const std::string_view piece = trim_space(rest.substr(0, semicolon));
    if (piece.size() > 8 && piece.starts_with("tx_share=")) return std::string(piece.substr(9));
    if (semicolon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(semicolon + 1);
  }
}

// The decoded value of the first "code" pair of a form body; empty when
// there is none or the body does not parse.
std::string form_code(std::string_view body) {
  // The body is set as the query of a made-up address so that the URL parser does the form
  // decoding: "code=a+b%21" gives "a b!". Without space_as_plus the plus sign would stay in the
  // code.
  const std::string text = "http://form/?" + std::string(body);
  const auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return {};
  boost::urls::encoding_opts options;
  options.space_as_plus = true;
  for (const auto& param : parsed->params(options)) {
    if (param.key == "code") return param.has_value ? param.value : std::string();
  }
  return {};
}

http::Response without_body(http::Response response, bool head) {
  // Only the body goes; status and headers stay as they were built for the GET.
  if (head) response.body.clear();
  return response;
}

http::Response sign_in_page(const ShareContext& share, std::string_view message, int status, std::string_view language,
                            bool head) {
  return without_body(render_sign_in_page(share.id, message, status, language), head);
}

bool profile_check_fails(const ShareContext& share) {
  // A share without an app has no profile to compare with and passes. With one,
  // profile_restrictions must be set, as it is used without a test.
  return share.app != nullptr && !share.profile_restrictions->current(*share.app, share.profile_id);
}

// Finding and opening what a request names costs a few lookups; on a local
// disk file system they are made where the request is handled, elsewhere
// (a network mount may not answer for long) on the blocking pool. Reading a
// folder's entries always goes to the pool.
core::Task<ShareTarget> find_share_target(std::shared_ptr<const ShareService> service,
                                          std::vector<std::string> segments) {
  std::optional<OpenedTarget> opened;
  if (service->share->local_storage) {
    opened.emplace(open_share_target(*service->share, segments));
  } else {
    // The job owns its segments and shares ownership of the context, so it does not depend on this
    // coroutine's frame while it runs on another thread.
    auto open = [share = service->share, segments = std::move(segments)] { return open_share_target(*share, segments); };
    opened.emplace(co_await service->runtime->blocking(std::move(open)));
  }
  // Opening a folder is only the first half: the opened folder moves into a second job that reads
  // its entries. Files and status codes are final already and pass straight through.
  if (auto* folder = std::get_if<FolderToList>(&*opened)) {
    auto list = [folder = std::move(*folder)]() mutable { return list_share_folder(std::move(folder)); };
    co_return co_await service->runtime->blocking(std::move(list));
  }
  if (auto* file = std::get_if<ShareFile>(&*opened)) co_return std::move(*file);
  if (auto* listing = std::get_if<ShareListing>(&*opened)) co_return std::move(*listing);
  co_return std::get<ShareStatus>(*opened);
}

core::Task<http::Response> media_endpoint(std::shared_ptr<const ShareService> service, const http::Request& request,
                                          std::string rest) {
  const ShareContext& share = *service->share;
  if (!service->media) co_return hardened_response(404);
  if (profile_check_fails(share)) co_return hardened_response(403);
  // Holds the request by address. That is valid because handle_share_request keeps the request in
  // its own frame while it awaits this coroutine.
  MediaRequest media{service->share, service->media, &request, service->runtime};
  const bool read_method = request.method == "GET" || request.method == "HEAD";
  if (read_method) {
    std::string_view key;
    if (rest == "device.xml") key = "device";
    else if (rest == "cds.xml") key = "cds";
    else if (rest == "cms.xml") key = "cms";
    if (key.empty()) co_return hardened_response(404);
    // GCC 12 destroys the temporaries of an awaited expression twice: the
    // calls are made first and only their tasks awaited.
    auto described = media_description_response(std::move(media), key);
    http::Response response = co_await std::move(described);
    co_return without_body(std::move(response), request.method == "HEAD");
  }
  // GET and HEAD have been answered above, so a GET of "event/cds" is a 404 and a POST to it a
  // 405.
  if (rest == "event/cds" || rest == "event/cms") {
    if (request.peer_address.empty()) co_return hardened_response(412);
    if (request.method != "SUBSCRIBE" && request.method != "UNSUBSCRIBE") co_return hardened_response(405);
    // Dropping the six characters of "event/" leaves "cds" or "cms". The view points into `rest`,
    // a by-value parameter that lives in this frame until the awaited task is done.
    auto evented = media_event_response(std::move(media), std::string_view(rest).substr(6));
    co_return co_await std::move(evented);
  }
  if (request.method == "POST" && (rest == "control/cds" || rest == "control/cms")) {
    const std::string* action = first_visible_header(request.headers, "soapaction");
    std::optional<std::string> body;
    // No reader and no body from the reader both end in 413. A missing SOAPAction header is let
    // through as an empty text.
    if (request.read_body) body = co_await request.read_body(kControlBodyLimit, kBodyTimeLimit);
    if (!body) co_return hardened_response(413);
    std::string soap_action = action ? *action : std::string();
    auto controlled =
        media_control_response(std::move(media), std::string_view(rest).substr(8), std::move(soap_action), std::move(*body));
    co_return co_await std::move(controlled);
  }
  co_return hardened_response(405);
}

// The sign-in gate of a protected share: none lets the request go on.
core::Task<std::optional<http::Response>> sign_in_gate(std::shared_ptr<const ShareService> service,
                                                       const http::Request& request, const Target& target,
                                                       std::string_view language) {
  // The caller must have checked that share.auth is set. It is reached through a pointer, so the
  // sessions and attempts can change although the share is const.
  const ShareContext& share = *service->share;
  WebAuth& auth = *share.auth;
  const bool head = request.method == "HEAD";
  // Sessions and attempts are tied to the peer address, so a request without one cannot be matched
  // to either.
  if (request.peer_address.empty()) co_return hardened_response(403);
  std::string_view trimmed = target.path;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  // With the id "abc", both "/abc?unlock=1" and "/abc/?unlock=1" are sign-ins: the trailing
  // slashes are gone, and four characters remain, the slash and the id.
  const bool sign_in_post =
      request.method == "POST" && trimmed.size() == share.id.size() + 1 && trimmed.substr(1) == share.id &&
      trimmed.front() == '/' && query_is(target, "unlock=1");
  const std::optional<std::string> token = session_token(request.headers);
  {
    std::lock_guard lock(auth.lock);
    // Purging comes before the lookup, so a session found below has not run out. It must also come
    // from the address that signed in; a copied cookie sent from another address gets the sign-in
    // page. A sign-in post skips the lookup, so a device with a session can sign in again.
    purge_expired_sessions(auth.sessions, Clock::now());
    if (!sign_in_post && token && !auth.sessions.empty()) {
      const auto found = auth.sessions.find(*token);
      if (found != auth.sessions.end() && found->second.peer_address == request.peer_address) co_return std::nullopt;
    }
  }
  if (!sign_in_post) co_return sign_in_page(share, "", 401, language, head);

  if (const std::string* site = http::find_header(request.headers, "sec-fetch-site"); site && *site == "cross-site")
    co_return hardened_response(403);
  if (const std::string* origin = http::find_header(request.headers, "origin")) {
    const std::string* host = first_visible_header(request.headers, "host");
    if (!is_visible_header_text(*origin) || *origin != "http://" + (host ? *host : std::string()))
      co_return hardened_response(403);
  }
  // The body comes first: a sign-in whose body is slow or never comes holds
  // no verification permit and counts as no attempt.
  std::optional<std::string> body;
  if (request.read_body) body = co_await request.read_body(kSignInBodyLimit, kBodyTimeLimit);
  if (!body) co_return hardened_response(413);
  if (!json::is_valid_utf8(*body)) co_return hardened_response(400);
  // Declared outside the locked block because the permit has to outlast the lock and move into the
  // verification job.
  std::optional<VerificationPermits::Permit> permit;
  {
    std::lock_guard lock(auth.lock);
    const Clock::time_point now = Clock::now();
    // The window is fixed: an entry goes 60 seconds after its first attempt, however recent the
    // last one was. Clearing old entries first also frees places before the size of the table is
    // tested, and a full table refuses only addresses it does not know yet.
    std::erase_if(auth.attempts, [now](const auto& entry) { return now - entry.second.first >= 60s; });
    const auto known = auth.attempts.find(request.peer_address);
    if (known == auth.attempts.end() && auth.attempts.size() >= kMaxAttemptAddresses)
      co_return sign_in_page(share, "Try again in a minute.", 429, language, false);
    if (known != auth.attempts.end() && known->second.count >= kSignInsPerMinute)
      co_return sign_in_page(share, "Try again in a minute.", 429, language, false);
    permit = auth.permits->try_acquire();
    if (!permit) co_return sign_in_page(share, "Please try again shortly.", 429, language, false);
    // Only verifications that start are counted, so refused guesses cannot
    // fill the address table and lock a new device out.
    if (!auth.throttle.admit(now)) co_return sign_in_page(share, "Try again in a minute.", 429, language, false);
    // A new address starts at 0 and becomes 1; a known one keeps its start time and only counts
    // up. Correct codes count too, as nothing here resets the entry after a successful sign-in.
    ++auth.attempts.try_emplace(request.peer_address, SignInAttempts{0, now}).first->second.count;
  }
  // The permit travels with the blocking task and comes back when it ends.
  auto verify = [hash = auth.password_hash, code = form_code(*body), permit = std::move(*permit)]() mutable {
    return verify_sign_in_code(std::move(hash), std::move(code), std::move(permit));
  };
  bool verified = false;
  // A verification that throws counts as a wrong code, so an internal failure cannot open the
  // share.
  try {
    verified = co_await service->runtime->blocking(std::move(verify));
  } catch (const std::exception&) {
    verified = false;
  }
  if (!verified) {
    {
      std::lock_guard lock(auth.lock);
      auth.throttle.record_failure(Clock::now());
    }
    co_return sign_in_page(share, "Incorrect PIN or password.", 401, language, false);
  }

  const std::string new_token = new_share_token();
  {
    std::lock_guard lock(auth.lock);
    // The limit is tested after the code was accepted, so a correct code can still be answered
    // with 503. Places come free when the purge at the start of a later request removes expired
    // sessions.
    if (auth.sessions.size() >= kMaxSessions)
      co_return sign_in_page(share, "Too many signed-in devices.", 503, language, false);
    auth.sessions.insert_or_assign(new_token, WebSession{request.peer_address, Clock::now() + kSessionLifetime});
  }
  // The 303 makes the browser follow with a GET. The slash at the end of the location matters: the
  // cookie's path is "/id/", so browsers do not send it for "/id".
  http::Response response = hardened_response(303);
  response.headers.emplace_back("Location", "/" + share.id + "/");
  // Max-Age is 28800 seconds, 8 hours, and rules only how long the browser keeps the cookie. The
  // server ends the session by kSessionLifetime, so a change to one calls for a look at the other.
  response.headers.emplace_back(
      "Set-Cookie", fmt::format("tx_share={}; Path=/{}/; HttpOnly; SameSite=Strict; Max-Age=28800", new_token, share.id));
  co_return response;
}

std::optional<std::string> request_back_link(const ShareContext& share, std::span<const std::string> segments,
                                             std::string_view path) {
  // A file selected directly has no folder page of its own: for "/id/2/a.txt" with resource 2 a
  // file, the link goes to "/id/". Otherwise the last name is cut off, and "/id/0/a/b.txt" leads
  // to "/id/0/a/". The index is compared with the list before it is used.
  if (!share.folder_contents && segments.size() >= 2) {
    const auto index = parse_share_index(segments[1]);
    if (index && *index < share.resources.size() && share.resources[*index].kind == ResourceKind::File)
      return "/" + share.id + "/";
  }
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::string(path.substr(0, slash)) + "/";
}

http::Response video_page(std::string_view name, std::string_view path, const std::optional<std::string>& back,
                          std::string_view language, bool head) {
  // The video source is the path without "play=1", which yields the file itself; with that query
  // the player would be given this page again. The path is still percent-encoded and is escaped
  // for the HTML attribute.
  const std::string rows = fmt::format(
      R"(<li class="empty"><video controls playsinline preload="metadata" src="{}" style="width:100%;max-height:65vh;background:#000;border-radius:8px"></video><p>{}</p><a class="download" href="{}?download=1">{}</a></li>)",
      escape_html(path), escape_html(web_text(language, "formats")), escape_html(path),
      escape_html(web_text(language, "download")));
  return without_body(render_share_page(rows, name, back, true, language), head);
}

}  // namespace

std::vector<std::string> share_host_names(std::string_view address, std::uint16_t port) {
  std::vector<std::string> names{fmt::format("{}:{}", address, port)};
  char host[256] = {};
  // One byte is held back so that the zeroed buffer stays terminated even if a long name is cut.
  // Names are lowered to fit the lowered Host header in handle_share_request: "MyBox" on port 8080
  // adds "mybox:8080" and "mybox.local:8080".
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
    const std::string lowered = platform::lowercase_text(host);
    names.push_back(fmt::format("{}:{}", lowered, port));
    if (!lowered.ends_with(".local")) names.push_back(fmt::format("{}.local:{}", lowered, port));
  }
  return names;
}

core::Task<http::Response> handle_share_request(std::shared_ptr<const ShareService> service, http::Request request) {
  const ShareContext& share = *service->share;
  {
    // Comes before any other work: a page loaded under a foreign host name that resolves to this
    // machine is refused. The port is part of the comparison, and a missing header is compared as
    // an empty text.
    const std::string* host = http::find_header(request.headers, "host");
    const std::string lowered = host ? platform::lowercase_text(*host) : std::string();
    if (std::find(service->allowed_hosts.begin(), service->allowed_hosts.end(), lowered) ==
        service->allowed_hosts.end())
      co_return hardened_response(403);
  }
  const std::string_view language = negotiate_web_language(request.headers);
  auto target = split_target(request.target);
  if (!target) co_return hardened_response(400);

  bool stream_route = false;
  if (share.media_share) {
    const std::string stream_prefix = "/_tx/" + share.id + "/stream/";
    const std::string media_prefix = "/_tx/" + share.id + "/";
    // The stream prefix also begins with the media prefix, so it has to be tested first.
    // "/_tx/id/stream/0/a.mp4" becomes "/id/0/a.mp4" and continues on the common path, with
    // stream_route recording where it came from.
    if (target->path.starts_with(stream_prefix)) {
      std::string rewritten = "/" + share.id + "/" + target->path.substr(stream_prefix.size());
      if (target->query) rewritten += "?" + *target->query;
      target = split_target(rewritten);
      if (!target) co_return hardened_response(400);
      stream_route = true;
    } else if (target->path.starts_with(media_prefix)) {
      co_return co_await media_endpoint(service, request, target->path.substr(media_prefix.size()));
    }
  }

  auto split = split_share_path(target->path);
  if (const auto* status = std::get_if<PathStatus>(&split)) co_return hardened_response(status->status);
  const std::vector<std::string> segments = std::move(std::get<std::vector<std::string>>(split));
  if (segments.empty() || segments.front() != share.id)
    co_return render_error_page(404, language, "unavailableBody", std::nullopt);

  const bool head = request.method == "HEAD";
  // Answered ahead of the sign-in gate, so the image loads without a session. Content-Length gives
  // the full size for HEAD as well, where the body is empty.
  if (query_is(*target, "asset=brand") && (request.method == "GET" || head)) {
    http::Response brand = hardened_text_response(200, head ? std::string() : share_brand_image());
    brand.headers.emplace_back("Content-Type", "image/png");
    brand.headers.emplace_back("Content-Length", std::to_string(share_brand_image().size()));
    co_return brand;
  }

  // Stream routes skip the gate because players cannot sign in. This relies on prepare_share,
  // which turns media_share off for a share with an access code; if both were ever allowed
  // together, streams would be served without a session.
  if (share.auth && !stream_route) {
    if (auto answered = co_await sign_in_gate(service, request, *target, language)) co_return std::move(*answered);
  }

  // Sign-in posts to a protected share were answered by the gate, so a method other than GET or
  // HEAD has no use from here on.
  if (request.method != "GET" && !head) {
    http::Response refused = hardened_response(405);
    refused.headers.emplace_back("Allow", "GET, HEAD");
    co_return refused;
  }

  if (!stream_route && query_is(*target, "status=1") && segments.size() == 1)
    co_return hardened_response(!share.web_share || profile_check_fails(share) ? 403 : 204);

  std::optional<std::string> range_header;
  // An unreadable Range header becomes an empty text rather than none, so send_share_file can tell
  // a bad range from an absent one.
  if (const std::string* range = http::find_header(request.headers, "range"))
    range_header = is_visible_header_text(*range) ? *range : std::string();
  const bool download = query_is(*target, "download=1");
  const bool play = !stream_route && query_is(*target, "play=1");
  const std::string& path = target->path;
  const std::optional<std::string> back = request_back_link(share, segments, path);
  const bool shared_files_title = segments.size() == 1 && !share.folder_contents;

  std::optional<ShareTarget> resolved;
  try {
    // The first segment is the share id, already compared above; the lookup gets only what follows
    // it.
    auto found = find_share_target(service, std::vector<std::string>(segments.begin() + 1, segments.end()));
    resolved.emplace(co_await std::move(found));
  } catch (const std::exception&) {
    co_return hardened_response(500);
  }

  if (auto* file = std::get_if<ShareFile>(&*resolved)) {
    // Over a stream route, or when only the media share is on, other files answer 404 as if they
    // did not exist.
    if ((!share.web_share || stream_route) && !is_media_file(file->name)) co_return hardened_response(404);
    // For a file that is not a video "play=1" has no effect and the file itself is sent.
    if (play && top_level_type(content_type_for_path(file->name)) == "video")
      co_return video_page(file->name, path, back, language, head);
    co_return send_share_file(file->name, std::move(file->handle), head, download,
                              head ? std::nullopt : range_header, share.media_share);
  }
  if (auto* listing = std::get_if<ShareListing>(&*resolved)) {
    // Folder pages belong to the web share; a media-only share does not reveal them here.
    if (!share.web_share || stream_route) co_return hardened_response(404);
    // The top page of a selection has no folder to be named after and takes a translated title.
    // When a folder's contents are shared, or deeper down, the listing brings its own.
    const std::string title = shared_files_title ? web_text(language, "sharedFiles") : listing->title;
    co_return without_body(render_listing_page(listing->entries, title, listing->back, language), head);
  }
  // Files and listings have returned by now, so a status is what remains. Stream routes get the
  // bare code, browsers a page in their language with a way back.
  const int code = std::get<ShareStatus>(*resolved).code;
  if (stream_route) co_return hardened_response(code);
  co_return without_body(render_error_page(code, language, "resourceUnavailable", back), head);
}

}  // namespace tx::share
