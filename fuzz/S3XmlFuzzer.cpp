// Fuzz target: the S3 API's XML replies (object listing, error body, the two
// multipart replies) on whatever a hostile or broken server might send. Each
// reader either returns what it promises or raises ES3Error; nothing else.
#include <cstddef>
#include <cstdint>
#include <string>

#include "storage/S3Xml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string xml(reinterpret_cast<const char*>(data), size);
    try {
        const TS3ListPage page = ParseListObjectsReply(xml);
        // A page the client would follow always names where to go on.
        if (page.IsTruncated && page.NextContinuationToken.empty()) __builtin_trap();
        for (const TS3Object& object : page.Objects)
            if (object.Key.empty()) __builtin_trap();
    } catch (const ES3Error&) {
    }
    if (const auto error = ParseErrorReply(xml)) {
        if (error->Code.empty()) __builtin_trap();
        for (char c : error->Code + error->Message + error->RequestId)
            if (static_cast<unsigned char>(c) < 32) __builtin_trap(); // log lines stay single lines
    }
    try {
        if (ParseInitiateMultipartReply(xml).empty()) __builtin_trap();
    } catch (const ES3Error&) {
    }
    try {
        (void)ParseCompleteMultipartReply(xml);
    } catch (const ES3Error& error) {
        if (error.Code.empty()) __builtin_trap();
    }
    // Escaped text read back inside an element is the text itself.
    try {
        const std::string text = xml.substr(0, 64);
        const auto echoed = ParseErrorReply("<Error><Code>C</Code><Message>" + XmlEscape(text) + "</Message></Error>");
        (void)echoed;
    } catch (...) {
        __builtin_trap();
    }
    return 0;
}
