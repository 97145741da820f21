/*
 * Checks the parsing of language tokens into a list ordered by quality, its form as locale names,
 * the lookup of keys in a dictionary text and the translation of marked elements in a page. The
 * list tests turn the parsed entries into one string, so a single comparison covers order, country
 * and quality. The translation tests write a dictionary file and compare each result with a slow,
 * literal model that uses the same lookup, first on chosen texts and then on generated ones.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "web/AcceptLanguage.h"

namespace {

// Each entry prints as language/country/quality, with the quality in hundredths. A missing country
// shows as two blanks, so "en;q=0.5" becomes "en/  /50".
std::string entries(const AcceptLanguage& a) {
    std::string out;
    for (int i = 0; i < a.count; i++) {
        if (i) out += ",";
        out += std::string(a.entries[i].language) + "/" + a.entries[i].country + "/" +
               std::to_string(a.entries[i].quality);
    }
    return out;
}

// Starts from a fresh list and adds in the given order, which matters because entries of equal
// quality keep it.
std::string addAll(std::initializer_list<const char*> tokens) {
    AcceptLanguage a;
    for (const char* t : tokens) a.add(t);
    return entries(a);
}

}  // namespace

// Tokens without a quality count as 100. Case and the separator do not matter: "DE_at" gives
// de/AT. A malformed country drops the whole token ("de-1a"), an empty one only leaves the country
// blank ("de-"), and what follows the country is ignored ("de-at-x").
TEST(AcceptLanguage, OrderAndQuality) {
    struct Case {
        std::initializer_list<const char*> tokens;
        const char* expected;
    } cases[] = {
        {{"de-de", "en;q=0.5"}, "de/DE/100,en/  /50"},
        {{"fr;q=0.8", "de", "en;q=0.85"}, "de/  /100,en/  /85,fr/  /80"},
        // equal quality keeps the order in which they came
        {{"en", "de", "fr;q=1"}, "en/  /100,de/  /100,fr/  /100"},
        {{"de;q=0.3", "fr;q=0.3", "it;q=0.9"}, "it/  /90,de/  /30,fr/  /30"},
        {{"DE_at;q=0.70"}, "de/AT/70"},
        {{"de;q=0.0"}, "de/  /0"},
        {{"de;q=1.0"}, "de/  /100"},
        {{"en-US;q=0.05"}, "en/US/5"},
        {{"x", "1e", "de-1a", "d3", "*"}, ""},
        {{"de-"}, "de/  /100"},
        {{"de-at-x", "pt_br"}, "de/AT/100,pt/BR/100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(addAll(c.tokens), c.expected);
    }
}

TEST(AcceptLanguage, AtMostTwentyEntries) {
    AcceptLanguage a;
    for (int i = 0; i < 25; i++) {
        // Two different letters and a terminator: i = 0 gives "aa", and i = 19 gives "ta", the
        // last one that still fits.
        char t[3] = {(char)('a' + i), 'a', 0};
        a.add(t);
    }
    EXPECT_EQ(a.count, 20);
    EXPECT_EQ(std::string(a.entries[19].language), "ta");
    a.add("zz");
    EXPECT_EQ(a.count, 20);
}

TEST(AcceptLanguage, Locales) {
    AcceptLanguage a;
    a.add("de-de");
    a.add("en;q=0.5");
    EXPECT_EQ(a.locales(), "de_DE, en");
}

TEST(AcceptLanguage, DictionaryLookup) {
    // Covers the line forms: blanks around the equals sign, a backslash that joins the next line,
    // a carriage return that stays in the value, an indented key that is not found, and a last
    // line without a newline. "Never" and "NeverMind" share a beginning, so a lookup has to
    // compare the whole key; "Neve" finds nothing.
    const std::string dict =
        "# comment\n"
        "Never = Nie\n"
        "NeverMind=Egal\n"
        "Long=first \\\nsecond\n"
        "Crlf=value\r\n"
        "  Indented=no\n"
        "Last=end";
    struct Case {
        const char* key;
        bool found;
        const char* value;
    } cases[] = {
        {"Never", true, "Nie"},  {"NeverMind", true, "Egal"}, {"Long", true, "first second"}, {"Crlf", true, "value\r"},
        {"Indented", false, ""}, {"Last", true, "end"},       {"Missing", false, ""},         {"Neve", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        std::string v;
        EXPECT_EQ(AcceptLanguage::lookup(dict, c.key, v), c.found);
        if (c.found) {
            EXPECT_EQ(v, c.value);
        }
    }
}

namespace {

// The translation as the page description words it: up to 1000 times, take
// the first element from the start of the text, splice it, look the key up.
std::string translatedByRescanning(std::string text, const std::string& dict) {
    const std::string open = "<i18n>", close = "</i18n>";
    for (int round = 0; round < 1000; round++) {
        // The search begins at the start of the text each round, so tags that came in with a value
        // are found too: "nest" first becomes "<i18n>Never</i18n>!" and a round later "Nie!".
        size_t start = text.find(open);
        if (start == std::string::npos) break;
        // The start tag goes before the end tag is looked for, so an element that is never closed
        // loses just its start tag.
        text.erase(start, open.size());
        size_t end = text.find(close, start);
        if (end == std::string::npos) break;
        text.erase(end, close.size());
        std::string key = text.substr(start, end - start), value;
        // An unknown key stays as plain text. In "<i18n>a<i18n>Never</i18n> b</i18n>" the first
        // key is "a<i18n>Never", which is unknown; the next round then takes "Never b", and
        // "aNever b" remains.
        if (AcceptLanguage::lookup(dict, key, value)) text.replace(start, key.size(), value);
    }
    return text;
}

}  // namespace

TEST(AcceptLanguage, TranslateMatchesTheRescanningForm) {
    std::string dir = std::string(BURNERD_BINARY_DIR) + "/accept-language-translate";
    ASSERT_EQ(system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str()), 0);
    // The values of half, open and tail hold broken tags that become whole only together with the
    // text around them.
    const std::string dict = "Never=Nie\nnest=<i18n>Never</i18n>!\nhalf=<i1\nopen=8n>Never</i18n>\ntail=</i1\nempty=\n";
    {
        FILE* f = fopen((dir + "/messages").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(dict.c_str(), f);
        fclose(f);
    }
    // Each row has two elements, so 700 rows make 1400 and the limit of 1000 is reached after 500
    // rows.
    std::string many, row = "<td bgcolor=\"<i18n>Never</i18n>\">x</td><i18n>missing</i18n>";
    for (int i = 0; i < 700; i++) many += row;
    const std::string cases[] = {
        "<i18n>Never</i18n> <i18n>Never</i18n> <i18n>Unknown</i18n>",
        "<i18n>nest</i18n> and <i18n>nest</i18n>",  // a value holding an element
        "<i18n>half</i18n>8n>Never</i18n>",         // a value and the text form a new element
        "<i1<i18n>empty</i18n>8n>Never</i18n>",     // the splice joins an element
        "<i18n>a<i18n>Never</i18n> b</i18n>",       // a key holding an element
        "<i18n>tail</i18n>8n>",
        "start <i18n>Never</i18n> <i18n>Open",  // no end tag: only the start tag goes
        "<i18n></i18n>|<i18n>empty</i18n>|",
        many,  // more than 1000 elements: the rest stays
        "",
    };
    for (const std::string& c : cases) {
        SCOPED_TRACE(c.substr(0, 60));
        AcceptLanguage a;
        std::string text = c;
        a.translate(text, dir);
        EXPECT_EQ(text, translatedByRescanning(c, dict));
    }
    // Texts pieced together from tags, halves of tags and keys.
    const char* pieces[] = {"<i18n>", "</i18n>", "<i1", "8n>", "</i1", "Never", "nest", "half", "open", "<", "x"};
    // A fixed seed gives the same 500 texts on each run. The unsigned arithmetic wraps by
    // definition, and the index comes from the higher bits because the low bits of such a
    // generator repeat quickly.
    unsigned seed = 12345;
    for (int n = 0; n < 500; n++) {
        std::string c;
        for (int i = 0; i < 12; i++) {
            seed = seed * 1103515245u + 12345u;
            c += pieces[(seed >> 16) % (sizeof pieces / sizeof pieces[0])];
        }
        SCOPED_TRACE(c);
        AcceptLanguage a;
        std::string text = c;
        a.translate(text, dir);
        ASSERT_EQ(text, translatedByRescanning(c, dict));
    }
    AcceptLanguage a;
    std::string text = many;
    a.translate(text, dir);
    EXPECT_NE(text.find("<i18n>"), std::string::npos);
    EXPECT_EQ(text.substr(0, 30), "<td bgcolor=\"Nie\">x</td>missin");
}
