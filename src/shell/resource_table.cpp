/*
 * Keeps shared objects under numeric ids, one table per window label; each table and the map of
 * tables lock their own mutex.
 */
#include "shell/resource_table.h"

#include <stdexcept>

namespace tx::shell {

ResourceId ResourceTable::add(std::shared_ptr<Resource> resource) {
  std::lock_guard lock(mutex_);
  // After id 4294967295 the counter wraps to 0; throwing here keeps it from reaching 1 and reusing
  // ids.
  if (next_id_ == 0) throw std::length_error("the window's resource ids are exhausted");
  const ResourceId id = next_id_++;
  resources_.emplace(id, std::move(resource));
  return id;
}

std::shared_ptr<Resource> ResourceTable::find(ResourceId id) const {
  std::lock_guard lock(mutex_);
  const auto found = resources_.find(id);
  return found == resources_.end() ? nullptr : found->second;
}

bool ResourceTable::remove(ResourceId id) {
  std::lock_guard lock(mutex_);
  return resources_.erase(id) > 0;
}

std::size_t ResourceTable::size() const {
  std::lock_guard lock(mutex_);
  return resources_.size();
}

std::shared_ptr<ResourceTable> WindowResources::table(std::string_view window) {
  std::lock_guard lock(mutex_);
  auto found = tables_.find(window);
  if (found == tables_.end()) {
    found = tables_.emplace(std::string(window), std::make_shared<ResourceTable>()).first;
  }
  return found->second;
}

// A later table() call for the same label starts a fresh table, whose ids begin at 1 again.
void WindowResources::forget_window(std::string_view window) {
  std::lock_guard lock(mutex_);
  if (const auto found = tables_.find(window); found != tables_.end()) tables_.erase(found);
}

}  // namespace tx::shell
