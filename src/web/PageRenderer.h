#pragma once

#include <atomic>
#include <ctime>
#include <string>

class AcceptLanguage;
class PageEnvironment;

// Completes a page of the web tree at request time: picks the translated
// variant, inserts the shared fragments and the live texts, fills the
// placeholders and translates the <i18n> texts. The steps run in a fixed
// order that later steps rely on.
class PageRenderer {
public:
    struct Request {
        std::string uri;   // the page's URI (after routing)
        std::string host;  // value of the Host header
        std::string peer;  // the client's address
        AcceptLanguage* languages = nullptr;
        int refreshInterval = 0;   // from "/status.html?interval=N"
        bool formApplied = false;  // a configuration form was applied
        bool supportError = false;
    };

    explicit PageRenderer(PageEnvironment& env);

    // The finished text of the page file pagePath below documentRoot.
    // Throws "Cannot open <path>" when the page cannot be read, and the
    // configuration's errors for unknown items on configuration pages.
    std::string renderPage(const Request& request, const std::string& pagePath, const std::string& documentRoot);

    // Replaces every occurrence of what by with; the search goes on after
    // each inserted text. Returns the number of replacements.
    static int replaceAll(std::string& text, const std::string& what, const std::string& with);
    // Local time as "YYYYMMDD HH:MM:SS" (t 0: now).
    static std::string timeText(time_t t);
    // The "Translation outdated" table for a page name.
    static std::string outdatedNotice(const std::string& page);
    // The configuration banner for a request URI (empty without an error).
    static std::string configBanner(const std::string& uri, const std::string& message, const std::string& help,
                                    int level);
    // The listing of a directory for a page's URI; false when the
    // directory cannot be opened.
    static bool directoryListing(const std::string& dir, const std::string& uri, std::string& out);
    // Text made safe to show inside HTML: & < > " and @ as entities.
    static std::string escapeHTML(const std::string& text);

    // Views of the status page since the start.
    static std::atomic<int> statusCounter;

private:
    std::string fragment(AcceptLanguage& lang, const std::string& path);
    void configPageSteps(const Request& request, std::string& text, const std::string& documentRoot);
    void itemValues(std::string& text);
    // "<!-- note NAME -->": the editor's note beside item NAME's control.
    void itemNotes(std::string& text);
    void itemControls(std::string& text);

    PageEnvironment& env;
};
