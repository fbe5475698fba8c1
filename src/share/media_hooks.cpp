// The media server in a web share: its state and discovery socket made at
// the share's start, its two tasks run beside the server, and the answers
// under the media prefix.
#include "share/media_hooks.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "json/utf8.h"
#include "share/media_control.h"
#include "share/media_descriptions.h"
#include "share/media_discovery.h"
#include "share/media_events.h"
#include "share/share_context.h"
#include "share/share_response.h"

namespace tx::share {

namespace asio = boost::asio;

// What runs for one media share beside its server: the discovery socket
// until its task takes it, the stop of both media tasks, and their count.
struct MediaTasks {
  explicit MediaTasks(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)), ended(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer ended;  // cancelled when the last task ends
  std::shared_ptr<udp::socket> socket;
  std::shared_ptr<MediaStop> stop = MediaStop::make();
  std::size_t running = 0;  // on the strand

  void task_ended(const std::shared_ptr<MediaTasks>& self) {
    asio::post(strand, [self] {
      if (--self->running == 0) self->ended.cancel();
    });
  }
};

namespace {

constexpr auto kMediaGrace = std::chrono::seconds(2);

core::Task<void> raise_on(std::shared_ptr<core::AsyncEvent> share_stop, std::shared_ptr<MediaStop> media_stop) {
  co_await share_stop->wait();
  media_stop->raise();
}

core::Task<void> wait_media_tasks(std::shared_ptr<MediaTasks> tasks) {
  if (tasks->running == 0) co_return;
  tasks->ended.expires_after(kMediaGrace);
  co_await tasks->ended.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

Result<std::shared_ptr<MediaState>> start_share_media(core::Runtime& runtime, const MediaStartInfo& info) {
  auto state = create_media_state(info.origin, info.share->id);
  state->friendly_name = info.friendly_name;
  auto socket = open_discovery_socket(runtime.io().get_executor(), address_v4(info.interface_address));
  if (!socket) return fail(std::move(socket.error()));
  auto tasks = std::make_shared<MediaTasks>(runtime.io().get_executor());
  tasks->socket = std::make_shared<udp::socket>(std::move(*socket));
  state->tasks = std::move(tasks);
  return state;
}

void start_share_media_tasks(core::Runtime& runtime, const std::shared_ptr<MediaState>& media,
                             const MediaStartInfo& info, std::shared_ptr<core::AsyncEvent> stop) {
  const std::shared_ptr<MediaTasks> tasks = media->tasks;
  if (!tasks || !tasks->socket) return;
  tasks->running = 2;
  const auto ended = [tasks](std::exception_ptr) { tasks->task_ended(tasks); };
  runtime.spawn(run_discovery(std::move(tasks->socket), media, address_v4(info.interface_address),
                              address_v4(info.interface_mask), tasks->stop),
                ended);
  runtime.spawn(run_event_notifier(media, tasks->stop), ended);
  runtime.spawn(raise_on(std::move(stop), tasks->stop), [](std::exception_ptr) {});
}

core::Task<void> finish_share_media_tasks(std::shared_ptr<MediaState> media) {
  const std::shared_ptr<MediaTasks> tasks = media->tasks;
  if (!tasks) co_return;
  tasks->stop->raise();
  // Past the grace the tasks are left to end by themselves: they hold their
  // own handles, and the stop has already ended every wait of theirs.
  auto waiting = wait_media_tasks(tasks);
  co_await asio::co_spawn(tasks->strand, std::move(waiting), asio::use_awaitable);
}

core::Task<http::Response> media_description_response(MediaRequest request, std::string_view key) {
  if (key == "device") co_return xml_response(render_device_description(*request.media), 200);
  co_return xml_response(render_service_description(key), 200);
}

core::Task<http::Response> media_event_response(MediaRequest request, std::string_view service) {
  const http::HeaderList& headers = request.request->headers;
  const EventHeaders event_headers{readable_header(http::find_header(headers, "sid")),
                                   readable_header(http::find_header(headers, "callback")),
                                   readable_header(http::find_header(headers, "nt")),
                                   readable_header(http::find_header(headers, "timeout"))};
  boost::system::error_code invalid;
  const auto peer = asio::ip::make_address(request.request->peer_address, invalid);
  if (invalid) co_return hardened_response(412);
  const EventAnswer answer = handle_event_subscription(*request.media, service, request.request->method,
                                                       event_headers, peer, std::chrono::steady_clock::now());
  http::Response response = hardened_response(answer.status);
  if (answer.status == 200 && !answer.sid.empty()) {
    response.headers.emplace_back("sid", answer.sid);
    response.headers.emplace_back("timeout", "Second-" + std::to_string(answer.timeout));
  }
  co_return response;
}

core::Task<http::Response> media_control_response(MediaRequest request, std::string_view service,
                                                  std::string soap_action, std::string body) {
  if (!json::is_valid_utf8(body)) co_return control_fault(402);
  // Both claims stay with the answer until it has been sent or its
  // connection dropped: a peer that does not read keeps its answer counted.
  auto share_claim = request.media->answers.try_claim(control_answer_claim());
  if (!share_claim) co_return control_fault(501);
  auto process_claim = process_answer_budget().try_claim(control_answer_claim());
  if (!process_claim) co_return control_fault(501);
  ControlRequest control{request.share, std::string(media_origin(*request.media)), std::string(service),
                         std::move(soap_action), std::move(body)};
  auto job = [control = std::move(control)] { return handle_control_request(control); };
  std::optional<http::Response> answered;
  try {
    answered = co_await request.runtime->blocking(std::move(job));
  } catch (...) {
  }
  if (!answered) co_return control_fault(501);
  struct HeldClaims {
    std::shared_ptr<MediaState> media;  // outlives the claim on its budget
    AnswerBudget::Claim share;
    AnswerBudget::Claim process;
  };
  answered->held_until_sent =
      std::make_shared<HeldClaims>(HeldClaims{request.media, std::move(*share_claim), std::move(*process_claim)});
  co_return std::move(*answered);
}

}  // namespace tx::share
