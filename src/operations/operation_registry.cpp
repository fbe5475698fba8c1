#include "operations/operation_registry.h"

#include <fmt/format.h>
#include <openssl/sha.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <utility>

namespace tx::operations {
namespace {

constexpr std::array<std::string_view, 4> kPhaseNames = {"preparing", "executing", "finalizing",
                                                         "terminal"};

// Kind words that answer themselves, and the two aliases.
constexpr std::array<std::string_view, 11> kKindWords = {
    "copy",   "move",          "delete",      "duplicate",   "pack",         "unpack",
    "rename", "create_folder", "device_copy", "device_move", "device_delete"};
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kKindAliases = {{
    {"mkdir", "create_folder"},
    {"extract", "unpack"},
}};

// Admission entries of the configuration store do not hold a close.
constexpr std::string_view kConfigOperation = "config";


bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The byte length of the UTF-8 sequence that starts with lead (1 when the
// byte does not start one), and its code point.
std::pair<std::size_t, char32_t> decode_at(std::string_view text, std::size_t at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  const std::size_t length = byte < 0x80         ? 1
                             : byte >> 5 == 0x6  ? 2
                             : byte >> 4 == 0xE  ? 3
                             : byte >> 3 == 0x1E ? 4
                                                 : 1;
  if (length == 1 || at + length > text.size()) return {1, byte};
  char32_t code = byte & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    code = (code << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  }
  return {length, code};
}

std::string_view trim_unicode_space(std::string_view text) {
  while (!text.empty()) {
    auto [length, code] = decode_at(text, 0);
    if (!is_unicode_space(code)) break;
    text.remove_prefix(length);
  }
  // Scan forward to find where the trailing run of spaces begins.
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    auto [length, code] = decode_at(text, at);
    at += length;
    if (!is_unicode_space(code)) end = at;
  }
  return text.substr(0, end);
}

}  // namespace

Clock::time_point Clock::now() noexcept {
  timespec reading{};
  clock_gettime(CLOCK_BOOTTIME, &reading);
  return time_point(std::chrono::seconds(reading.tv_sec) +
                    std::chrono::nanoseconds(reading.tv_nsec));
}

std::string_view operation_phase_name(OperationPhase phase) {
  return kPhaseNames[static_cast<std::size_t>(phase)];
}

std::string_view describe_admission_refusal(OperationAdmissionError error) {
  switch (error) {
    case OperationAdmissionError::RendererRecoveryInProgress:
      return "Operation cannot begin while renderer recovery is in progress";
    case OperationAdmissionError::ApplicationClosing:
      return "Application is closing";
    case OperationAdmissionError::UpdateInstalling:
      return "Operation cannot begin while an update is installing";
    case OperationAdmissionError::RegistryUnavailable:
      return "Operation registry is unavailable";
  }
  return "Operation registry is unavailable";
}

std::string hash_text_sha256_hex(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  std::string hex;
  hex.reserve(2 * digest.size());
  for (unsigned char byte : digest) fmt::format_to(std::back_inserter(hex), "{:02x}", byte);
  return hex;
}

std::string_view classify_operation_kind(std::string_view operation) {
  std::string word(trim_unicode_space(operation));
  std::ranges::transform(word, word.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  for (std::string_view kind : kKindWords) {
    if (word == kind) return kind;
  }
  for (const auto& [alias, kind] : kKindAliases) {
    if (word == alias) return kind;
  }
  return "other";
}

// --- OperationAdmission ------------------------------------------------------

OperationAdmission::OperationAdmission(OperationAdmission&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), key_(std::move(other.key_)) {}

OperationAdmission& OperationAdmission::operator=(OperationAdmission&& other) noexcept {
  if (this != &other) {
    release();
    registry_ = std::exchange(other.registry_, nullptr);
    key_ = std::move(other.key_);
  }
  return *this;
}

void OperationAdmission::release() {
  if (registry_ != nullptr) std::exchange(registry_, nullptr)->release(key_);
}

// --- RendererRecoveryGuard ---------------------------------------------------

RendererRecoveryGuard::RendererRecoveryGuard(RendererRecoveryGuard&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)),
      generation_counted_(other.generation_counted_),
      exit_requested_(other.exit_requested_),
      ended_(std::exchange(other.ended_, true)) {}

RendererRecoveryGuard::~RendererRecoveryGuard() {
  if (registry_ != nullptr) registry_->end_renderer_recovery(*this);
}

// --- admissions --------------------------------------------------------------

std::expected<OperationAdmission, OperationAdmissionError> OperationRegistry::admit(
    std::string_view key, std::string_view operation, int phase_index) {
  const int bounded = std::clamp(phase_index, 0, static_cast<int>(kPhaseNames.size()) - 1);
  return admit(key, operation, static_cast<OperationPhase>(bounded));
}

std::expected<OperationAdmission, OperationAdmissionError> OperationRegistry::admit(
    std::string_view key, std::string_view operation, OperationPhase phase) {
  std::lock_guard lock(admission_mutex_);
  // Work still starts while a close is only being negotiated (the interface
  // saves its settings then); a committed or ended close refuses it.
  if (lifecycle_.load() >= CloseLifecycle::Committed) {
    return std::unexpected(OperationAdmissionError::ApplicationClosing);
  }
  if (update_installing_.load()) return std::unexpected(OperationAdmissionError::UpdateInstalling);
  if (renderer_recovery_active_ || exiting_) {
    return std::unexpected(OperationAdmissionError::RendererRecoveryInProgress);
  }
  const bool first = admitted_.empty();
  auto [entry, inserted] = admitted_.try_emplace(std::string(key));
  if (inserted) {
    entry->second.operation = std::string(operation);
    entry->second.admitted_at = Clock::now();
  }
  entry->second.phase = phase;
  ++entry->second.holders;
  if (first) {
    deferral_reported_at_.reset();
    signal_change_locked();
  }
  return OperationAdmission(this, std::string(key));
}

void OperationRegistry::release(const std::string& key) {
  std::lock_guard lock(admission_mutex_);
  auto entry = admitted_.find(key);
  if (entry == admitted_.end()) return;
  if (entry->second.holders <= 1) {
    admitted_.erase(entry);
    if (admitted_.empty()) {
      deferral_reported_at_.reset();
      signal_change_locked();
    }
  } else {
    --entry->second.holders;
  }
}

void OperationRegistry::signal_change_locked() {
  ++change_count_;
  changed_.notify_all();
}

std::size_t OperationRegistry::admitted_count() const {
  std::lock_guard lock(admission_mutex_);
  return admitted_.size();
}

bool OperationRegistry::is_idle() const {
  std::lock_guard lock(admission_mutex_);
  return admitted_.empty() && !renderer_recovery_active_ &&
         lifecycle_.load() == CloseLifecycle::Open;
}

json::Value OperationRegistry::active_mutations_locked(Clock::time_point now) const {
  json::Value list = json::Value::array();
  for (const auto& [key, entry] : admitted_) {
    const auto elapsed = std::max(Clock::duration::zero(), now - entry.admitted_at);
    list.push_back({
        {"durationMs", static_cast<std::uint64_t>(
                           std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())},
        {"kind", classify_operation_kind(entry.operation)},
        {"opId", hash_text_sha256_hex(key)},
        {"phase", operation_phase_name(entry.phase)},
    });
  }
  return list;
}

json::Value OperationRegistry::list_active_mutations(Clock::time_point now) const {
  std::lock_guard lock(admission_mutex_);
  return active_mutations_locked(now);
}

void OperationRegistry::set_close_lifecycle(CloseLifecycle lifecycle) {
  lifecycle_.store(lifecycle);
}

bool OperationRegistry::begin_update_install() {
  std::scoped_lock lock(admission_mutex_, queue_mutex_);
  if (!admitted_.empty() || renderer_recovery_active_ || exiting_ ||
      lifecycle_.load() != CloseLifecycle::Open || update_installing_.load() ||
      queue_.has_entries()) {
    return false;
  }
  update_installing_.store(true);
  return true;
}

void OperationRegistry::end_update_install() { update_installing_.store(false); }

void OperationRegistry::set_renderer_recovery(bool active) {
  std::lock_guard lock(admission_mutex_);
  renderer_recovery_active_ = active;
  signal_change_locked();
}

// --- the close protocol --------------------------------------------------------

bool OperationRegistry::is_exit_allowed() const {
  const CloseLifecycle lifecycle = lifecycle_.load();
  if (lifecycle == CloseLifecycle::Committed || lifecycle == CloseLifecycle::Ended) return true;
  if (update_installing_.load()) return true;
  std::lock_guard lock(admission_mutex_);
  return exiting_;
}

std::expected<void, std::string> OperationRegistry::begin_app_close(bool cancel) {
  std::scoped_lock lock(admission_mutex_, queue_mutex_);
  lifecycle_.store(CloseLifecycle::Closing);
  queue_.accepting = false;
  if (cancel) {
    // Queued work that has not started is dropped. Running operations are
    // cancelled through their control records once those exist.
    queue_.pending = 0;
  }
  return {};
}

std::expected<void, std::string> OperationRegistry::commit_app_close() {
  std::scoped_lock lock(admission_mutex_, queue_mutex_);
  if (!admitted_.empty() || renderer_recovery_active_ || exiting_ || queue_.has_entries()) {
    return std::unexpected(std::string(kCloseOperationsActive));
  }
  lifecycle_.store(CloseLifecycle::Committed);
  return {};
}

void OperationRegistry::abandon_app_close() {
  std::lock_guard lock(queue_mutex_);
  CloseLifecycle expected = CloseLifecycle::Closing;
  if (lifecycle_.compare_exchange_strong(expected, CloseLifecycle::Open)) queue_.accepting = true;
}

void OperationRegistry::revert_close_commit() {
  std::lock_guard lock(queue_mutex_);
  CloseLifecycle expected = CloseLifecycle::Committed;
  if (lifecycle_.compare_exchange_strong(expected, CloseLifecycle::Open)) queue_.accepting = true;
}

bool OperationRegistry::app_close_status() const {
  std::scoped_lock lock(admission_mutex_, queue_mutex_);
  const bool admitted_work = std::ranges::any_of(
      admitted_, [](const auto& entry) { return entry.second.operation != kConfigOperation; });
  return admitted_work || renderer_recovery_active_ || exiting_ || queue_.has_entries();
}

bool OperationRegistry::has_operations_for_shutdown() const {
  std::scoped_lock lock(admission_mutex_, queue_mutex_);
  return !admitted_.empty() || queue_.has_entries();
}

std::expected<void, std::string> OperationRegistry::check_queue_accepting() const {
  std::lock_guard lock(queue_mutex_);
  if (!queue_.accepting) return std::unexpected(std::string(kQueueClosing));
  return {};
}

// --- renderer recovery -----------------------------------------------------------

bool OperationRegistry::holds_back_renderer_recovery_locked() const {
  return lifecycle_.load() != CloseLifecycle::Open || update_installing_.load() ||
         !admitted_.empty() || renderer_recovery_active_ || exiting_;
}

bool OperationRegistry::LockedAdmissions::holds_back_renderer_recovery() const {
  return registry_.holds_back_renderer_recovery_locked();
}

json::Value OperationRegistry::LockedAdmissions::active_mutations(Clock::time_point now) const {
  return registry_.active_mutations_locked(now);
}

RendererRecoveryGuard OperationRegistry::LockedAdmissions::begin_renderer_recovery() {
  registry_.renderer_recovery_active_ = true;
  registry_.renderer_restart_marked_ = false;
  registry_.signal_change_locked();
  return RendererRecoveryGuard(registry_);
}

void OperationRegistry::commit_renderer_recovery(RendererRecoveryGuard& guard, bool exiting) {
  std::lock_guard lock(admission_mutex_);
  if (!guard.generation_counted_) {
    ++renderer_generation_;
    guard.generation_counted_ = true;
  }
  renderer_restart_marked_ = true;
  if (exiting) {
    exiting_ = true;
    guard.exit_requested_ = true;
  }
  signal_change_locked();
}

void OperationRegistry::end_renderer_recovery(RendererRecoveryGuard& guard) {
  if (guard.ended_) return;
  guard.ended_ = true;
  std::lock_guard lock(admission_mutex_);
  renderer_recovery_active_ = false;
  renderer_restart_marked_ = false;
  if (guard.exit_requested_) exiting_ = true;
  signal_change_locked();
}

bool OperationRegistry::renderer_recovery_active() const {
  std::lock_guard lock(admission_mutex_);
  return renderer_recovery_active_;
}

bool OperationRegistry::renderer_exit_pending() const {
  std::lock_guard lock(admission_mutex_);
  return exiting_;
}

std::uint64_t OperationRegistry::renderer_generation() const {
  std::lock_guard lock(admission_mutex_);
  return renderer_generation_;
}

// --- change signal -----------------------------------------------------------------

std::uint64_t OperationRegistry::change_count() const {
  std::lock_guard lock(admission_mutex_);
  return change_count_;
}

void OperationRegistry::wait_for_admission_change(Clock::duration timeout,
                                                  const std::atomic<bool>* stop) const {
  std::unique_lock lock(admission_mutex_);
  const std::uint64_t seen = change_count_;
  changed_.wait_for(lock, timeout,
                    [&] { return change_count_ != seen || (stop && stop->load()); });
}

void OperationRegistry::wake_waiters() const {
  std::lock_guard lock(admission_mutex_);
  changed_.notify_all();
}

bool OperationRegistry::check_interval_elapsed(Clock::duration interval, Clock::time_point now) {
  std::lock_guard lock(admission_mutex_);
  if (admitted_.empty()) {
    deferral_reported_at_.reset();
    return false;
  }
  if (deferral_reported_at_ && now - *deferral_reported_at_ < interval) return false;
  deferral_reported_at_ = now;
  return true;
}

std::expected<OperationAdmission, std::string> acquire_operation_admission(
    OperationRegistry& registry, std::string_view key, std::string_view operation,
    int phase_index) {
  auto admission = registry.admit(key, operation, phase_index);
  if (!admission)
    return std::unexpected(std::string(describe_admission_refusal(admission.error())));
  return std::move(*admission);
}

}  // namespace tx::operations
