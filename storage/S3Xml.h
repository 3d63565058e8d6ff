#pragma once

#include <string>
#include <vector>

namespace kestrow {

// The few pieces of XML that S3 answers and requests carry: flat elements
// whose text is escaped with the five predefined entities.

// The text of the first element of that name, entities decoded, or empty text.
std::string XmlElementText(const std::string& xml, const std::string& name);

// The raw content of every element of that name, in order (the records of a
// listing: <Contents>, <Upload>).
std::vector<std::string> XmlElements(const std::string& xml, const std::string& name);

// Text escaped for an element's content.
std::string XmlEscaped(const std::string& text);

// An ETag without the quotes that S3 puts around it.
std::string UnquotedETag(std::string etag);

} // namespace kestrow
