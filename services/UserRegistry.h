#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kestrow {

// The per-user store that stands in for the registry of the current user:
// <settings root>/Vantrel/registry.ini, one section per key path written as
// "Software\Vantrel\Analytics", one line per value.
std::filesystem::path UserRegistryPath();

// The value, or nothing when the key, the value or the file is missing.
std::optional<std::string> ReadUserValue(const std::string& keyPath, const std::string& name);

// One read-modify-write under a process-wide lock: `change` gets the current
// value (or nothing) and returns the value to store. The file is written whole
// and renamed into place. Returns false when the store cannot be written.
[[nodiscard]] bool UpdateUserValue(const std::string& keyPath, const std::string& name,
                                   const std::function<std::string(const std::optional<std::string>&)>& change,
                                   std::string* storedValue = nullptr);

} // namespace kestrow
