#pragma once

#include <string>

namespace kestrow::test {

// Sends files through a drop's link as the drop's page does, without a
// browser: the ticket from the link's fragment, a claim on the doorbell, the
// blocks and pieces through their signed links, the record, the ring. What
// the real page does in a browser is the browser test's (tests/pages).
class TDropPageStandIn {
public:
    explicit TDropPageStandIn(const std::string& link);
    // Empty when the ticket was read, else why not.
    const std::string& Error() const { return FError; }
    bool Sealed() const { return FSealed; }

    // What can stop a file on its way, for the tests of a placing.
    struct TSendOptions {
        bool WriteRecord = true; // false: every object up, the record not written
        bool Ring = true;
        std::string RecordText; // written as the record instead of the page's own (padded)
    };
    // Sends one file; empty when done, else what stopped it ("stopped":
    // the doorbell is gone; "HTTP 403"; "too large").
    std::string Send(const std::string& name, const std::string& bytes, const TSendOptions& options);
    std::string Send(const std::string& name, const std::string& bytes) { return Send(name, bytes, TSendOptions()); }
    // The status of a PUT of these bytes through the link signed for that object.
    long PutThroughLink(const std::string& leaf, const std::string& bytes);
    // The slot the last Send claimed.
    int LastSlot() const { return FLastSlot; }

private:
    std::string Link(const std::string& leaf, bool put) const;
    std::string Signature(const std::string& leaf) const;
    std::string FBase; // scheme://host/path-to-the-drop/
    std::string FTicketJson;
    std::string FGet;
    std::string FPut;
    std::string FKeyText;
    bool FSealed = false;
    std::string FError;
    int FLastSlot = -1;
};

} // namespace kestrow::test
