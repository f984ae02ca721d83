/*
 * Builds each payload as a JSON object around the caller's session id, which compact_json then
 * turns into text.
 */
#include "payload.hpp"

#include <nlohmann/json.hpp>

#include "json_text.hpp"

namespace hook_chain {

std::string hook_check_payload(std::string_view session_id) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["session_id"] = session_id;
  return compact_json(payload);
}

std::string hook_idle_payload(std::string_view session_id) {
  // ordered_json keeps insertion order, so session_id stays first; plain json would sort
  // hook_event_name ahead of it.
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["session_id"] = session_id;
  payload["hook_event_name"] = "Stop";
  return compact_json(payload);
}

}  // namespace hook_chain
