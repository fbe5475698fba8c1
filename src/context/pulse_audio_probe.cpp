/*
 * Asks the sound server which microphones exist and which processes are recording from them,
 * through libpulse functions looked up at run time. connect() has to succeed first: it fetches the
 * function table, creates a main loop and brings a context to the ready state. Listing calls then
 * start an asynchronous libpulse operation whose callback fills a struct on the caller's stack,
 * while run_operation() turns the loop until the list ends, the connection dies or the time is up.
 * The capture streams are fetched once and kept, and sessions() filters that copy by endpoint.
 */
#include "context/pulse_audio_probe.h"

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>
#include <pulse/proplist.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>

#include "platform/library_loader.h"

namespace tx::context {
namespace {

// The libpulse functions used here, as pointers. The headers supply types and inline helpers, and
// the calls go through this table, so a signature has to match the libpulse declaration of the
// same function.
struct PulseLibrary {
  pa_mainloop* (*mainloop_new)();
  void (*mainloop_free)(pa_mainloop*);
  pa_mainloop_api* (*mainloop_get_api)(pa_mainloop*);
  int (*mainloop_prepare)(pa_mainloop*, int);
  int (*mainloop_poll)(pa_mainloop*);
  int (*mainloop_dispatch)(pa_mainloop*);
  pa_context* (*context_new)(pa_mainloop_api*, const char*);
  int (*context_connect)(pa_context*, const char*, pa_context_flags_t, const pa_spawn_api*);
  void (*context_disconnect)(pa_context*);
  void (*context_unref)(pa_context*);
  pa_context_state_t (*context_get_state)(const pa_context*);
  pa_operation* (*context_get_source_info_list)(pa_context*, pa_source_info_cb_t, void*);
  pa_operation* (*context_get_source_output_info_list)(pa_context*, pa_source_output_info_cb_t,
                                                       void*);
  pa_operation_state_t (*operation_get_state)(const pa_operation*);
  void (*operation_cancel)(pa_operation*);
  void (*operation_unref)(pa_operation*);
  const char* (*proplist_gets)(const pa_proplist*, const char*);
};

// Looks up the functions by name. A new member of PulseLibrary needs its own resolve() line here,
// or it is called without having been set.
Result<void> load_pulse(PulseLibrary& library) {
  platform::LibraryLoader loader("libpulse.so.0");
  loader.resolve("pa_mainloop_new", library.mainloop_new)
      .resolve("pa_mainloop_free", library.mainloop_free)
      .resolve("pa_mainloop_get_api", library.mainloop_get_api)
      .resolve("pa_mainloop_prepare", library.mainloop_prepare)
      .resolve("pa_mainloop_poll", library.mainloop_poll)
      .resolve("pa_mainloop_dispatch", library.mainloop_dispatch)
      .resolve("pa_context_new", library.context_new)
      .resolve("pa_context_connect", library.context_connect)
      .resolve("pa_context_disconnect", library.context_disconnect)
      .resolve("pa_context_unref", library.context_unref)
      .resolve("pa_context_get_state", library.context_get_state)
      .resolve("pa_context_get_source_info_list", library.context_get_source_info_list)
      .resolve("pa_context_get_source_output_info_list",
               library.context_get_source_output_info_list)
      .resolve("pa_operation_get_state", library.operation_get_state)
      .resolve("pa_operation_cancel", library.operation_cancel)
      .resolve("pa_operation_unref", library.operation_unref)
      .resolve("pa_proplist_gets", library.proplist_gets);
  // The loader's own text becomes the error, as Unsupported, the same kind that
  // server_unavailable() reports.
  if (!loader.keep()) return fail_text(ErrorKind::Unsupported, loader.failure());
  return {};
}

// A server that accepts the connection and then says nothing must not hold
// the blocking thread: every exchange has this long.
constexpr auto kExchangeLimit = std::chrono::seconds(2);
// The longest single wait inside the loop, 0.1 s. The deadline is looked at between waits, so a
// silent server is given up after about 2 to 2.1 seconds.
constexpr int kPollSliceUsec = 100'000;

Error server_unavailable() { return Error::with_text(ErrorKind::Unsupported, "sound server unavailable"); }

// One capture stream with the index of the source it records from; sessions() compares that index
// with AudioEndpoint::index.
struct CapturedSession {
  std::uint32_t source = 0;
  AudioSession session;
};

class PulseAudioProbe final : public AudioSessionProbe {
 public:
  // The context was built on the loop's API, so it is disconnected and released before the loop is
  // freed. The null checks let this clean up after a connect() that stopped halfway, or that was
  // not called at all.
  ~PulseAudioProbe() override {
    if (context_ != nullptr) {
      pulse_->context_disconnect(context_);
      pulse_->context_unref(context_);
    }
    if (loop_ != nullptr) pulse_->mainloop_free(loop_);
  }

  // Call once, before the listings, which use pulse_ and context_ unchecked. On failure nothing is
  // released here: what was created stays in the members for the destructor.
  Result<void> connect() override {
    pulse_ = TX_TRY(platform::load_once<PulseLibrary>(&load_pulse));
    loop_ = pulse_->mainloop_new();
    if (loop_ == nullptr) return fail(server_unavailable());
    context_ = pulse_->context_new(pulse_->mainloop_get_api(loop_), "Tarvex");
    if (context_ == nullptr) return fail(server_unavailable());
    // Never start a server of our own: no server means nobody is in a call.
    if (pulse_->context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return fail(server_unavailable());
    }
    // context_connect only begins the connection, and the state moves on while the loop runs. The
    // wait also ends on a failed or terminated context, so a refusal is noticed without using up
    // the two seconds.
    const bool ready = run_until([&] {
      const auto state = pulse_->context_get_state(context_);
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    // Waiting can end well with a dead context, so the state is read again to tell ready from
    // refused.
    if (!ready || pulse_->context_get_state(context_) != PA_CONTEXT_READY) {
      return fail(server_unavailable());
    }
    return {};
  }

  Result<std::vector<AudioEndpoint>> endpoints() override {
    struct Listing {
      std::vector<AudioEndpoint> endpoints;
      bool done = false;
      bool failed = false;
    } listing;
    // A C callback cannot carry captures, so the listing travels through the void pointer. It is
    // called once per source and a last time with a nonzero eol.
    auto callback = [](pa_context*, const pa_source_info* info, int eol, void* data) {
      auto& out = *static_cast<Listing*>(data);
      // Positive eol is the regular end of the list, negative an error. Both set done, so the wait
      // ends, and failed tells them apart.
      if (eol != 0) {
        out.failed = eol < 0;
        out.done = true;
        return;
      }
      // The monitor of an output carries what is played, not a microphone.
      if (info != nullptr && info->monitor_of_sink == PA_INVALID_INDEX) {
        out.endpoints.push_back({.index = info->index});
      }
    };
    // run_operation takes done by reference: the callback changes it while the loop runs, and a
    // copy would stay false until the deadline.
    if (!run_operation(pulse_->context_get_source_info_list(context_, callback, &listing),
                       listing.done) ||
        listing.failed) {
      return fail(server_unavailable());
    }
    return std::move(listing.endpoints);
  }

  Result<std::vector<AudioSession>> sessions(const AudioEndpoint& endpoint) override {
    // The outer optional says whether the server was asked, the Result inside how it went. With
    // three endpoints the server is asked once, and a failure is repeated from here instead of
    // costing another wait.
    if (!captured_) captured_ = list_captured_sessions();
    if (!*captured_) return fail(captured_->error());
    std::vector<AudioSession> sessions;
    for (const auto& captured : **captured_) {
      if (captured.source == endpoint.index) sessions.push_back(captured.session);
    }
    return sessions;
  }

  Result<std::string> image_name(std::uint32_t process_id) override {
    return process_image_name(process_id);
  }

 private:
  // The server's capture streams are listed once per call, for all endpoints.
  Result<std::vector<CapturedSession>> list_captured_sessions() {
    // Carries the function table as well, since the captureless callback needs proplist_gets and
    // cannot reach pulse_.
    struct Listing {
      const PulseLibrary* pulse;
      std::vector<CapturedSession> sessions;
      bool done = false;
      bool failed = false;
    } listing{.pulse = pulse_};
    auto callback = [](pa_context*, const pa_source_output_info* info, int eol, void* data) {
      auto& out = *static_cast<Listing*>(data);
      if (eol != 0) {
        out.failed = eol < 0;
        out.done = true;
        return;
      }
      if (info == nullptr) return;
      // 0 stands for an unknown process. The property is text set by the client, so it counts only
      // if it is a number to its last character: "1234" gives 1234, "12x" gives 0. A number too
      // large for 32 bits leaves pid at 0.
      std::uint32_t pid = 0;
      if (const char* text = out.pulse->proplist_gets(info->proplist, "application.process.id")) {
        const char* end = text + std::strlen(text);
        if (std::from_chars(text, end, pid).ptr != end) pid = 0;
      }
      // A corked stream is paused: it is listed, but as not active.
      out.sessions.push_back(
          {.source = info->source, .session = {.active = info->corked == 0, .process_id = pid}});
    };
    if (!run_operation(pulse_->context_get_source_output_info_list(context_, callback, &listing),
                       listing.done) ||
        listing.failed) {
      return fail(server_unavailable());
    }
    return std::move(listing.sessions);
  }

  // Takes over the operation and releases it on every path; null, which libpulse returns when it
  // cannot start one, is a failure. True means that the callback saw the end of the list, not that
  // the list was free of errors, which callers check through failed.
  bool run_operation(pa_operation* operation, const bool& done) {
    if (operation == nullptr) return false;
    const bool finished = run_until([&] {
      return done || pulse_->operation_get_state(operation) != PA_OPERATION_RUNNING ||
             !PA_CONTEXT_IS_GOOD(pulse_->context_get_state(context_));
    });
    // The callback points at this frame: it must not run after we leave.
    if (!done) pulse_->operation_cancel(operation);
    pulse_->operation_unref(operation);
    return finished && done;
  }

  // Turns the loop on this thread until finished() holds; callbacks run inside the dispatch step.
  // The condition is tested before the clock, so an answer that arrives in the last slice still
  // counts. False means time ran out or the loop failed.
  template <class Done>
  bool run_until(Done finished) {
    const auto deadline = std::chrono::steady_clock::now() + kExchangeLimit;
    while (!finished()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      if (pulse_->mainloop_prepare(loop_, kPollSliceUsec) < 0 || pulse_->mainloop_poll(loop_) < 0 ||
          pulse_->mainloop_dispatch(loop_) < 0) {
        return false;
      }
    }
    return true;
  }

  const PulseLibrary* pulse_ = nullptr;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  // Kept for the life of the probe, so a fresh view of the streams needs a new probe.
  std::optional<Result<std::vector<CapturedSession>>> captured_;
};

}  // namespace

std::unique_ptr<AudioSessionProbe> make_pulse_audio_probe() {
  return std::make_unique<PulseAudioProbe>();
}

}  // namespace tx::context
