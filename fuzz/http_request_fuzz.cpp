// The head of an HTTP request as a browser (or anyone) sends it: request
// line, headers, dates and lengths, read through the header tokenizer.
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "foundation/Exception.h"
#include "web/HTTPRequest.h"
#include "web/HeaderTokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = (fuzzsupport::quietLog(), true);
    (void)once;

    {
        // A small buffer makes tokens and lines cross refills.
        fuzzsupport::MemoryStream s(data, size, 64);
        try {
            HTTPRequest request(s.get());
            (void)request.method.length();
            // Content-Length wraps like every integer of the head; the
            // readers of the body clamp it.
            (void)request.acceptLanguage.locales();
        } catch (Exception* raw) {
            ExceptionPtr e(raw);
            (void)e->getMessage();
        }
    }

    {
        // The same bytes as tokens, and every line as a date.
        fuzzsupport::MemoryStream s(data, size);
        HeaderTokenizer tokens(s.get());
        std::vector<String> line;
        for (int n = 0; n < 100000; n++) {
            int kind = tokens.next();
            if (kind == HeaderTokenizer::TOKEN) {
                if (tokens.token.length() > HeaderTokenizer::MAX_TOKEN) __builtin_trap();
                line.emplace_back(tokens.token);
                continue;
            }
            try {
                (void)HTTPRequest::parseDate(line);
            } catch (Exception* raw) {
                ExceptionPtr e(raw);
            }
            line.clear();
            if (kind == HeaderTokenizer::END_OF_STREAM) break;
        }
    }
    return 0;
}
