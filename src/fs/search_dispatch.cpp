/*
 * Runs one search from request to result. With an op id, the search is registered, announced and
 * completed around a single SearchRun; without one, only the SearchRun happens. SearchRun picks
 * the route by the requested provider and steps down to the next one when a route is unavailable
 * or fails. The result names the provider that really answered, along with the status and reason
 * that explain a step down.
 */
#include "fs/search_dispatch.h"

#include <optional>
#include <utility>

#include "fs/everything_providers.h"
#include "fs/native_search.h"
#include "operations/operation_events.h"
#include "operations/operation_registry.h"

namespace tx::fs {
namespace {

constexpr std::string_view kCliNotDetected = "Everything CLI was not detected.";
constexpr std::string_view kIpcNotDetected = "Everything IPC was not detected.";

// Borrows the request, back-ends and control by reference or pointer, so all of them must outlive
// run().
class SearchRun {
 public:
  SearchRun(core::App& app, const SearchRequest& request, const SearchBackends& backends,
            const operations::OperationControl* control)
      : request_(request), backends_(backends), control_(control) {
    // A control requires an op id in the request, since the id is dereferenced here. The
    // dispatcher passes null exactly when there is none.
    if (control_ != nullptr) target_ = SearchProgressTarget{&app, *request.op_id};
  }

  Result<SearchResults> run() {
    switch (request_.provider) {
      case SearchProvider::Native:
        return native(std::nullopt, std::nullopt);
      case SearchProvider::EverythingCli:
        return through_cli();
      case SearchProvider::EverythingIpc:
        return through_ipc();
    }
    // Reached only by a provider value outside the cases above, which is searched natively.
    return native(std::nullopt, std::nullopt);
  }

 private:
  Result<SearchResults> through_cli() {
    SearchProviderStatus cli = backends_.locate_everything_cli();
    if (!cli.available) return native(std::move(cli), std::string(kCliNotDetected));
    auto hits = backends_.search_with_everything_cli(request_, cli);
    // The program was found but failed, so its status goes along with its own error text as the
    // reason.
    if (!hits) return native(std::move(cli), hits.error().text());
    return answer(std::move(*hits), SearchProvider::EverythingCli, std::move(cli), std::nullopt);
  }

  Result<SearchResults> through_ipc() {
    SearchProviderStatus ipc = backends_.probe_everything_ipc();
    if (!ipc.available) {
      SearchProviderStatus cli = backends_.locate_everything_cli();
      // With neither route available, the IPC's status and reason are reported, as that was the
      // route asked for.
      if (!cli.available) return native(std::move(ipc), std::string(kIpcNotDetected));
      auto hits = backends_.search_with_everything_cli(request_, cli);
      // Here the program's own error replaces "not detected", and its status replaces the IPC's.
      if (!hits) return native(std::move(cli), hits.error().text());
      return answer(std::move(*hits), SearchProvider::EverythingCli, std::move(cli),
                    std::string(kIpcNotDetected));
    }
    auto hits = backends_.search_everything_ipc(request_);
    if (hits) return answer(std::move(*hits), SearchProvider::EverythingIpc, std::move(ipc), std::nullopt);
    // Kept before the program is tried: this reason is reported whether the program or the native
    // walk ends up answering.
    std::string reason = hits.error().text();
    SearchProviderStatus cli = backends_.locate_everything_cli();
    if (cli.available) {
      auto cli_hits = backends_.search_with_everything_cli(request_, cli);
      if (cli_hits) {
        return answer(std::move(*cli_hits), SearchProvider::EverythingCli, std::move(cli), std::move(reason));
      }
      // The program's own failure is dropped: the IPC's reason came first.
    }
    return native(std::move(ipc), std::move(reason));
  }

  // The last resort; its failure fails the search and drops any reason.
  Result<SearchResults> native(std::optional<SearchProviderStatus> info, std::optional<std::string> reason) {
    // Without a control the walk gets no cancel flag and no progress target. A cancelled walk
    // comes back as an error, so it ends the search here and no answer is built.
    auto hits = TX_TRY(run_native_search(request_, control_ ? &control_->cancelled() : nullptr, target_));
    return answer(std::move(hits), SearchProvider::Native, std::move(info), std::move(reason));
  }

  static SearchResults answer(std::vector<SearchHit> hits, SearchProvider provider,
                              std::optional<SearchProviderStatus> info, std::optional<std::string> reason) {
    return {std::move(hits), provider, std::move(info), std::move(reason)};
  }

  const SearchRequest& request_;
  const SearchBackends& backends_;
  const operations::OperationControl* control_;
  std::optional<SearchProgressTarget> target_;
};

}  // namespace

const SearchBackends& system_search_backends() {
  // Built once on first use and kept for the program's life, so the reference stays valid. The
  // designated initializers must follow the member order in SearchBackends.
  static const SearchBackends backends{
      .locate_everything_cli = [] { return locate_everything_cli(); },
      .search_with_everything_cli =
          [](const SearchRequest& request, const SearchProviderStatus& status) {
            return search_with_everything_cli(request, status);
          },
      .probe_everything_ipc = [] { return probe_everything_ipc(); },
      .search_everything_ipc = [](const SearchRequest& request) { return search_everything_ipc(request); },
  };
  return backends;
}

Result<SearchResults> dispatch_search_request(core::App& app, operations::OperationRegistry& registry,
                                              const SearchRequest& request, const SearchBackends& backends) {
  if (!request.op_id) return SearchRun(app, request, backends, nullptr).run();

  const std::string& op_id = *request.op_id;
  // A refusal returns from here, before the guard exists and before the start event. The refused
  // call therefore neither unregisters the id nor sends a completion.
  const operations::OperationControl control = TX_TRY(registry.register_operation_control(op_id));
  // Unregisters on every way out, exceptions included. As it is destroyed after the return
  // statement has run, the id is still registered while the completion is sent.
  const operations::UnregisterOnExit unregister{registry, op_id};
  operations::emit_operation_start(app, op_id, kSearchOperation, 0, 0);
  Result<SearchResults> result = SearchRun(app, request, backends, &control).run();

  operations::OpCompletePayload completion{.op_id = op_id, .operation = std::string(kSearchOperation)};
  if (result) {
    completion.success = true;
    // Counts the hits returned, not the files visited.
    completion.files_count = result->results.size();
  } else {
    completion.error = result.error().text();
    // Cancellation is recognised by its text, which must stay equal to the one search_cancelled()
    // gives; rewording only one of them would report a cancelled search as an ordinary failure.
    completion.user_cancelled = *completion.error == "Search cancelled";
  }
  // Failures are completed too, so every search that sent a start event and returns from run()
  // also sends its completion. The payload holds copies, which leaves `result` intact for the
  // caller.
  operations::complete_operation(app, std::move(completion));
  return result;
}

}  // namespace tx::fs
