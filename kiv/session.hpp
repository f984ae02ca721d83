// Mapping a hook's session id to the perch of the agent running in that session.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/io.hpp"
#include "kiv/paths.hpp"

namespace kiv {

struct Perch {
  std::string agent_id;
  std::filesystem::path dir;
};

// The "session_id" string of a JSON object payload, else KIV_SESSION_ID. A payload that is
// empty, not JSON, not an object or without a non-empty string id falls back to the
// environment.
std::optional<std::string> session_id_from(std::string_view payload, const Env& env);

// The session cache as an object; a missing, unreadable or malformed cache reads as empty.
nlohmann::ordered_json read_session_cache(const std::filesystem::path& zem_home);

// Adds or replaces one mapping, keeping the others, and rewrites the cache atomically.
void record_session(const std::filesystem::path& zem_home, const std::string& session_id,
                    const std::string& agent_id);

// Looks through <zem home>/kivery/*/info.json, in folder name order, for the first whose
// session_id matches. The agent id is the info's kiv_id when that is a valid id, else the
// folder name; the perch is the folder holding the info.
std::optional<Perch> find_perch_by_scan(const std::filesystem::path& zem_home,
                                        std::string_view session_id);

// Cache first (a hit counts only while its perch folder exists), then a scan whose result is
// recorded in the cache. A failure to update the cache is passed to warn and does not stop
// the lookup.
std::optional<Perch> resolve_perch(const std::filesystem::path& zem_home,
                                   const std::string& session_id, const Warn& warn = {});

}  // namespace kiv
