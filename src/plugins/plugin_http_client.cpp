/*
 * Runs one HTTP/1.1 request through libcurl on the calling thread and passes the head and body to
 * the caller's callbacks as they arrive. The request is checked first, then the host is resolved
 * by the caller's resolver if there is one, and curl is given those addresses to connect to. All
 * curl callbacks share one Transfer on the stack of perform_http_exchange. The flags they leave
 * there, together with curl's result code, decide which stage the outcome reports.
 */
#include "plugins/plugin_http_client.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>

#include "platform/curl_library.h"

namespace tx::plugins {
namespace {

using platform::CurlLibrary;

// The curl functions are reached through a table obtained at run time, so the deleter has to carry
// the pointer to it.
struct CurlHandleFree {
  const CurlLibrary* curl;
  void operator()(CURL* handle) const { curl->easy_cleanup(handle); }
};

struct SlistFree {
  const CurlLibrary* curl;
  void operator()(curl_slist* list) const { curl->slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return lower_ascii(x) == lower_ascii(y); });
}

// Line ends are stripped only at the back, because curl hands over each header line with its CR LF
// still attached.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// What the callbacks share with the exchange while curl runs.
struct Transfer {
  HttpExchange* exchange = nullptr;
  std::vector<IpAddress> allowed;  // empty: any (the loopback bridge)
  // This flag alone switches the address check on. With it set, an empty list matches nothing and
  // every socket is refused.
  bool restrict_addresses = false;
  HttpHead head;
  // Set at most once per exchange, when the first head with a status of 200 or above is complete.
  bool head_seen = false;
  // Set when a callback of the caller returned false, while `cancelled` records a request on the
  // stop token. Curl reports both merely as an aborted transfer, so the flags keep the cause.
  bool stopped = false;
  bool cancelled = false;
};

// A transfer encoding overrides any content length in HTTP, so the loop runs on after a length is
// found in case that field follows. The first length that reads completely wins: "12, 12" and "-1"
// are passed over, as is a number too big for 64 bits.
std::optional<std::uint64_t> declared_length(const HeaderFields& fields) {
  std::optional<std::uint64_t> length;
  for (const auto& [name, value] : fields) {
    if (equals_ignoring_case(name, "transfer-encoding")) return std::nullopt;
    if (!length && equals_ignoring_case(name, "content-length")) {
      std::uint64_t parsed = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
      if (error == std::errc() && end == value.data() + value.size()) length = parsed;
    }
  }
  return length;
}

// Curl calls this once per complete header line. Returning the full length means go on; any other
// count aborts the transfer.
std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) head before it is forgotten.
    transfer.head = HttpHead{};
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      long status = 0;
      // For "HTTP/1.1 204 No Content" reading starts after the first space and stops at the next,
      // giving 204. Text that is not a number leaves 0, which never counts as a final head.
      std::from_chars(line.data() + space + 1, line.data() + line.size(), status);
      transfer.head.status = status;
    }
    return length;
  }
  if (line == "\r\n" || line == "\n") {
    // An interim answer such as 100 ends with a blank line too, but must not be reported; the next
    // status line starts a fresh head.
    if (transfer.head.status >= 200 && !transfer.head_seen) {
      transfer.head_seen = true;
      // Filled in before on_head runs, so the callback can already judge the announced size.
      transfer.head.content_length = declared_length(transfer.head.fields);
      if (transfer.exchange->on_head && !transfer.exchange->on_head(transfer.head)) {
        transfer.stopped = true;
        return 0;
      }
    }
    return length;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return length;  // folded or malformed
  transfer.head.fields.emplace_back(std::string(line.substr(0, colon)),
                                    std::string(trim_blanks(line.substr(colon + 1))));
  return length;
}

std::size_t on_body_piece(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  // Without a body callback the bytes are dropped but still counted as taken, so the transfer runs
  // to its end.
  if (transfer.exchange->on_body &&
      !transfer.exchange->on_body(std::string_view(data, length))) {
    transfer.stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

// Curl also calls this while no data moves, which lets a stop request end a silent connection. A
// nonzero return aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (transfer.exchange->stop.stop_requested()) {
    transfer.cancelled = true;
    return 1;
  }
  return 0;
}

// The address bytes are in network order in both representations and are copied unchanged. An IPv6
// scope id is not carried over, so the result has scope 0; families other than the two give none.
std::optional<IpAddress> address_of(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    boost::asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &v4->sin_addr, bytes.size());
    return IpAddress(boost::asio::ip::address_v4(bytes));
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &v6->sin6_addr, bytes.size());
    return IpAddress(boost::asio::ip::address_v6(bytes));
  }
  return std::nullopt;
}

// The last guard: whatever curl was told, a socket opens only towards an
// address the resolver vetted for this exchange.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* target) {
  const auto& transfer = *static_cast<const Transfer*>(user);
  if (transfer.restrict_addresses) {
    const auto address = address_of(&target->addr);
    const bool vetted =
        address && std::any_of(transfer.allowed.begin(), transfer.allowed.end(),
                                [&](const IpAddress& allowed) {
                                  // Comparing IPv6 addresses as objects would include the scope
                                  // id, which address_of drops, so only the 16 bytes are compared.
                                  // An IPv4 address never equals an IPv6 one here.
                                  return allowed.is_v6() && address->is_v6()
                                             ? allowed.to_v6().to_bytes() ==
                                                   address->to_v6().to_bytes()
                                             : allowed == *address;
                                });
    // Curl takes this as a failed connection attempt and may go on to the next address in its
    // list.
    if (!vetted) return CURL_SOCKET_BAD;
  }
  // Close-on-exec keeps the connection from being inherited by programs started meanwhile.
  return ::socket(target->family, target->socktype | SOCK_CLOEXEC, target->protocol);
}

HttpOutcome failure(HttpStage stage, std::string description) {
  HttpOutcome outcome;
  outcome.stage = stage;
  outcome.description = std::move(description);
  return outcome;
}

// Builds the form CURLOPT_RESOLVE expects. Host h on port 443 with an IPv4 address A and an IPv6
// address B gives "h:443:A,[B]".
std::string resolve_entry(const std::string& host, std::uint16_t port,
                          const std::vector<IpAddress>& addresses) {
  std::string entry = fmt::format("{}:{}:", host, port);
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) entry += ',';
    const auto& address = addresses[i];
    // The IPv6 address is rebuilt from its bytes to leave out a scope id, which would otherwise
    // appear in the text as a "%" suffix.
    entry += address.is_v6() ? "[" + boost::asio::ip::address_v6(address.to_v6().to_bytes()).to_string() + "]"
                             : address.to_string();
  }
  return entry;
}

}  // namespace

// Applied to the method and to header names. "X-Id" passes; "X Id", "X:Id" and empty text do not,
// so neither can break out of its place in the request.
bool is_http_token(std::string_view text) {
  static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kSymbols.find(c) != std::string_view::npos;
  });
}

bool is_http_field_value(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the comparison with
    // 0x20; as unsigned they are accepted. An empty value passes too.
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
  });
}

HttpOutcome perform_http_exchange(HttpExchange& exchange) {
  const std::string url_text = exchange.url.href();
  const auto loaded = platform::curl_library();
  if (!loaded) {
    return failure(HttpStage::Unavailable,
                   fmt::format("error building the HTTP client: {}", loaded.error().text()));
  }
  const CurlLibrary* curl = *loaded;
  if (!is_http_token(exchange.method)) {
    return failure(HttpStage::Unusable, "invalid HTTP method");
  }
  for (const auto& [name, value] : exchange.headers) {
    // curl would put a CR or LF of a value on the wire as it stands.
    if (!is_http_token(name) || !is_http_field_value(value)) {
      return failure(HttpStage::Unusable,
                     fmt::format("builder error for url ({}): invalid HTTP header", url_text));
    }
  }
  // Curl reads a timeout of 0 as no limit at all, so a used-up budget has to end here.
  if (exchange.timeout.count() <= 0) {
    return failure(HttpStage::TimedOut, fmt::format("operation timed out for url ({})", url_text));
  }

  Transfer transfer;
  transfer.exchange = &exchange;
  Slist resolve(nullptr, SlistFree{curl});
  // Without a resolver, curl looks the host up itself and on_open_socket lets any address through.
  if (exchange.resolver) {
    const std::string host = exchange.url.host.value_or("");
    auto addresses = exchange.resolver->resolve(host);
    if (!addresses) {
      return failure(HttpStage::NoHead,
                     fmt::format("error sending request for url ({}): {}", url_text,
                                 addresses.error().text()));
    }
    transfer.allowed = std::move(*addresses);
    transfer.restrict_addresses = true;
    // Curl uses the entry only when host and port both match those of the URL; otherwise it would
    // do its own lookup, leaving on_open_socket to refuse what is not in the list.
    const std::string entry =
        resolve_entry(host, exchange.url.effective_port().value_or(0), transfer.allowed);
    resolve.reset(curl->slist_append(nullptr, entry.c_str()));
  }

  std::unique_ptr<CURL, CurlHandleFree> handle(curl->easy_init(), CurlHandleFree{curl});
  if (!handle) return failure(HttpStage::Unavailable, "error building the HTTP client");
  CURL* h = handle.get();

  Slist headers(nullptr, SlistFree{curl});
  bool sent_content_type = false;
  bool sent_expect = false;
  for (const auto& [name, value] : exchange.headers) {
    sent_content_type = sent_content_type || equals_ignoring_case(name, "content-type");
    sent_expect = sent_expect || equals_ignoring_case(name, "expect");
    // curl sends "Name;" as a field with an empty value; "Name:" would drop it.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    // Appending returns the head of the list, so ownership is released for the call and taken back
    // from its result; a plain reset would free the nodes just extended.
    headers.reset(curl->slist_append(headers.release(), line.c_str()));
  }
  if (exchange.body) {
    // curl adds these to a request with content; a plugin gets only what it sent.
    if (!sent_content_type) headers.reset(curl->slist_append(headers.release(), "Content-Type:"));
    if (!sent_expect) headers.reset(curl->slist_append(headers.release(), "Expect:"));
  }

  // Curl writes into this buffer during the transfer. It starts out empty so that the code after
  // the transfer can tell whether there is a detailed message.
  char detail[CURL_ERROR_SIZE] = {};
  curl->easy_setopt(h, CURLOPT_URL, url_text.c_str());
  curl->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl->easy_setopt(h, CURLOPT_PROXY, "");
  // A redirect could lead to a host whose addresses were not resolved for this exchange. A 3xx
  // answer therefore goes to the caller like any other.
  curl->easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl->easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Keeps curl from using signals for timeouts, which would affect the whole process when several
  // threads are running.
  curl->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The two checks are separate: this one covers the certificate chain, the next one that the
  // certificate names the host.
  curl->easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl->easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_blob anchors{};
  if (exchange.trust_anchors != nullptr && *exchange.trust_anchors) {
    anchors.data = const_cast<char*>((*exchange.trust_anchors)->data());
    anchors.len = (*exchange.trust_anchors)->size();
    // Curl makes its own copy, so it neither writes through the const_cast pointer nor needs the
    // buffer later.
    anchors.flags = CURL_BLOB_COPY;
    curl->easy_setopt(h, CURLOPT_CAINFO_BLOB, &anchors);
  }
  // Covers the whole transfer, from connecting to the last body byte.
  curl->easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(exchange.timeout.count()));
  if (exchange.user_agent) curl->easy_setopt(h, CURLOPT_USERAGENT, exchange.user_agent->c_str());
  if (headers) curl->easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (resolve) curl->easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
  curl->easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
  curl->easy_setopt(h, CURLOPT_OPENSOCKETDATA, &transfer);
  // Naming HEAD through CURLOPT_CUSTOMREQUEST would change only the word sent, and curl would
  // still wait for a body that never comes.
  if (exchange.method == "HEAD") {
    curl->easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (exchange.method != "GET") {
    curl->easy_setopt(h, CURLOPT_CUSTOMREQUEST, exchange.method.c_str());
  }
  if (exchange.body) {
    curl->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(exchange.body->size()));
    // Curl keeps this pointer without copying, so the body must stay unchanged until the transfer
    // ends. The size is given explicitly because the body may contain zero bytes.
    curl->easy_setopt(h, CURLOPT_POSTFIELDS, exchange.body->data());
    // Setting post fields turns the request into a POST, so a GET with a body has to name its
    // method again.
    if (exchange.method == "GET") curl->easy_setopt(h, CURLOPT_CUSTOMREQUEST, "GET");
  }
  curl->easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  curl->easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header_line);
  curl->easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl->easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body_piece);
  curl->easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  // Despite the double negative this turns progress reports on; without it on_progress would not
  // run and a stop request would go unnoticed.
  curl->easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl->easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl->easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);

  const CURLcode code = curl->easy_perform(h);
  HttpOutcome outcome;
  outcome.head_seen = transfer.head_seen;
  outcome.head = std::move(transfer.head);
  // Tested before curl's code, because a refusal by the caller's callback comes back as a curl
  // error and would otherwise be reported as a failed transfer.
  if (transfer.stopped) {
    outcome.stage = HttpStage::Stopped;
    return outcome;
  }
  if (code == CURLE_OK) {
    if (!outcome.head_seen) {
      // Headers without the blank line that ends them cannot come here; an
      // answer of nothing at all can.
      outcome.stage = HttpStage::NoHead;
      outcome.description = fmt::format("error sending request for url ({}): empty reply", url_text);
    }
    return outcome;
  }
  const std::string reason = detail[0] != '\0' ? detail : curl->easy_strerror(code);
  // The order matters: cancellation and timeout are named as such even when they strike in the
  // middle of the body. Only what remains is divided by whether a head had arrived, into
  // BodyFailed and NoHead.
  if (transfer.cancelled || code == CURLE_ABORTED_BY_CALLBACK) {
    outcome.stage = HttpStage::Cancelled;
    outcome.description = "the request was cancelled";
  } else if (code == CURLE_OPERATION_TIMEDOUT) {
    outcome.stage = HttpStage::TimedOut;
    outcome.description = fmt::format("operation timed out for url ({})", url_text);
  } else if (outcome.head_seen) {
    outcome.stage = HttpStage::BodyFailed;
    outcome.description =
        fmt::format("error decoding response body for url ({}): {}", url_text, reason);
  } else {
    outcome.stage = HttpStage::NoHead;
    outcome.description = fmt::format("error sending request for url ({}): {}", url_text, reason);
  }
  return outcome;
}

}  // namespace tx::plugins
