/*
 * Turns the two skill replies into JSON text through the field tables declared beside their
 * records.
 */
#include "plugins/agent_skill_records.h"

namespace tx::plugins {

std::string serialize_agent_skill_target(const AgentSkillTarget& target) {
  return json::to_text(target);
}

std::string serialize_agent_skill_install_result(const AgentSkillInstallResult& result) {
  return json::to_text(result);
}

}  // namespace tx::plugins
