#pragma once

#include "common/HttpTransport.h"
#include "storage/StorageConfig.h"

#include <string>

namespace kestrow {

// A failed request in the user's words, once, for every caller: the
// windows' boxes, the notices, the information box and kestrow-cli. Where a
// fixed text ("HTTP <code>: <reason>") is what a caller always showed, it
// stays first and the words follow it; the server's error code ends the
// text in parentheses, for searching.

// The error code of an S3 error document ("NoSuchBucket"), or empty text.
std::string S3ErrorCode(const THttpResponse& response);

// True when the code has words of Kestrow's own beyond the server's text
// (NoSuchBucket, AccessDenied...): the answer that tells the user most.
bool S3CodeHasWords(const std::string& code);

// An answer that is not the operation's success, for the request as it was
// sent (its date tells how far the clock is off): "HTTP 403: Forbidden. The
// secret access key is wrong: ... (SignatureDoesNotMatch)".
std::string S3AnswerError(const TStorageConfig& config, const THttpRequest& http, const THttpResponse& response);

// A request that got no answer: which host cannot be reached and why, then
// the transport's own message in parentheses. Other failures (a cancel, a
// body over its limit, a writer that stopped) keep the message as it is.
std::string S3TransportError(const THttpRequest& http, const THttpResponse& response, const std::string& message);

// "HTTP 0: " and that Kestrow has no settings yet.
std::string S3NotConfiguredError();

// The region a server names when it refuses a signature made for another
// one (AuthorizationHeaderMalformed, as MinIO with its own region and Amazon
// S3 answer), or empty text.
std::string S3ExpectedRegion(const THttpResponse& response);

} // namespace kestrow
