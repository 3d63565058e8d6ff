#pragma once

#include "storage/StorageConfig.h"

#include <filesystem>
#include <string>

namespace kestrow {

// The six operations on the bucket. Each makes one signed S3 request, never
// throws for a failed request, and gives "HTTP <code>: <reason>" or the
// transport's message as error text.

// Lists at most one key; success on 2xx.
[[nodiscard]] bool StorageListObjects(const TStorageConfig& config, std::string& errorText);

// The object as strict UTF-8 text; false with empty text for any failure.
[[nodiscard]] bool StorageGetText(const TStorageConfig& config, const std::string& key, std::string& text);

// The object's UTF-8 bytes; success on 200.
[[nodiscard]] bool StoragePutText(const TStorageConfig& config, const std::string& key, const std::string& text,
                                  std::string& errorText);

// Streams the local file as the object's body; success on 200. A file that
// cannot be read fails with the file system's message and sends nothing.
// payloadSha256Hex, when given over plain HTTP, saves hashing the file again.
[[nodiscard]] bool StoragePutFile(const TStorageConfig& config, const std::string& key,
                                  const std::filesystem::path& localFile, std::string& errorText,
                                  const std::string& payloadSha256Hex = std::string());

// Streams the object into the local file (created first, replacing any); on
// failure the file is deleted. Success on 200.
[[nodiscard]] bool StorageGetFile(const TStorageConfig& config, const std::string& key,
                                  const std::filesystem::path& localFile, std::string& errorText);

// Success on 204 only.
[[nodiscard]] bool StorageDeleteObject(const TStorageConfig& config, const std::string& key, std::string& errorText);

// What a text read found, for the callers that must tell a missing object
// from a failed read (the device registry).
enum class TTextReadOutcome { trRead, trMissing, trNotText, trFailed };

// Like StorageGetText, but says why it failed: trMissing for a 404 answer,
// trNotText for an object whose bytes are not UTF-8, trFailed with an error
// text for every other failure (transport, other status).
[[nodiscard]] TTextReadOutcome StorageReadText(const TStorageConfig& config, const std::string& key, std::string& text,
                                               std::string& errorText);

// True when the request for this settings record goes over plain HTTP, where
// the payload must be hashed (the endpoint was typed with "http://").
bool StorageUsesPlainHttp(const TStorageConfig& config);

} // namespace kestrow
