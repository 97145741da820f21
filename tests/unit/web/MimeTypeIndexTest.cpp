// The MIME table answers, compared with a plain search of the table text
// by the rule itself, over awkward tables and every word in them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/HTTPResponse.h"

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }
bool ends(char c) { return blank(c) || c == '\n' || c == '\r'; }

// The rule: the first occurrence of the extension after a blank or tab and
// before a blank, tab, line end or the end of the text, on a line that is
// not a comment; the answer is the first word of that line.
std::string bySearch(const std::string& table, const std::string& path) {
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot + 1 == path.size()) return "application/octet-stream";
    std::string ext = path.substr(dot + 1);
    for (size_t at = table.find(ext, 1); at != std::string::npos; at = table.find(ext, at + 1)) {
        size_t after = at + ext.size();
        if (!blank(table[at - 1]) || (after < table.size() && !ends(table[after]))) continue;
        size_t line = table.rfind('\n', at);
        line = line == std::string::npos ? 0 : line + 1;
        if (table[line] == '#') continue;
        size_t word = line;
        while (word < table.size() && !ends(table[word])) word++;
        return table.substr(line, word - line);
    }
    return "application/octet-stream";
}

std::vector<std::string> candidates(const std::string& table) {
    std::vector<std::string> out = {"", "a b", "x\ty", "zz", "png", "ng", "p", "#", "\r"};
    std::string word;
    for (char c : table + "\n") {
        if (ends(c)) {
            if (!word.empty()) {
                out.push_back(word);
                out.push_back(word.substr(1));
                out.push_back(word.substr(0, word.size() - 1));
            }
            word.clear();
        } else {
            word += c;
        }
    }
    return out;
}

}  // namespace

TEST(MimeTypeIndex, AnswersAsTheSearchOfTheTableDoes) {
    const std::string tables[] = {
        "text/plain txt asc\nimage/png png\n",
        "# image/x-comment png jpg\nimage/png\tpng\napplication/later png jpg\n",
        " indented txt\nnext/type txt md\n",            // a line that starts with a blank names ""
        "image/png png\r\ntext/x-cr\rcr png\r\n",       // carriage returns end words, not lines
        "a/b x y x\n\n\t\nc/d  y\tz\n#\n# z w\ne/f w",  // empty lines, a bare "#", no final line feed
        "png png png\nimage/png png\n",                 // a type that is also an extension
        "application/x-tar tar\napplication/x-gtar tar.gz tgz\n",
        "x/y .png\ny/z png.\nz/w p.n.g\n",
        "",
    };
    for (const std::string& table : tables) {
        SCOPED_TRACE(table);
        for (const std::string& ext : candidates(table)) {
            std::string path = "/srv/file." + ext;
            SCOPED_TRACE(ext);
            EXPECT_EQ(HTTPResponse::lookupMimeType(table.c_str(), path.c_str()), bySearch(table, path));
        }
    }
}

TEST(MimeTypeIndex, AChangedTableIsReadAnew) {
    const char* before = "image/png png\ntext/plain txt\n";
    const char* after = "image/x-portable png\n";
    EXPECT_EQ(HTTPResponse::lookupMimeType(before, "/i.png"), "image/png");
    EXPECT_EQ(HTTPResponse::lookupMimeType(after, "/i.png"), "image/x-portable");
    EXPECT_EQ(HTTPResponse::lookupMimeType(after, "/t.txt"), "application/octet-stream");
    EXPECT_EQ(HTTPResponse::lookupMimeType(before, "/t.txt"), "text/plain");
    // The same text at another address is the same table.
    std::string copy(before);
    EXPECT_EQ(HTTPResponse::lookupMimeType(copy.c_str(), "/i.png"), "image/png");
}
