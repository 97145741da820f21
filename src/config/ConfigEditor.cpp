// The web configuration editor's form operation: posted values go to the
// editor values, the editor password is checked (and may be changed), and
// the values are saved for the next reload.
#include <strings.h>

#include <memory>
#include <string>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"

namespace {

bool isSecretField(const std::string& name)
{
    return strcasecmp(name.c_str(), "password") == 0 || strcasecmp(name.c_str(), "newPassword") == 0 ||
           strcasecmp(name.c_str(), "newPassword2") == 0;
}

// The form for the log: every field, with the password values left out.
std::string withoutSecrets(const std::string& text)
{
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        size_t start = line.find_first_not_of(' ');
        size_t eq = line.find('=');
        std::string name = start == std::string::npos || eq == std::string::npos || eq < start
                               ? std::string()
                               : line.substr(start, line.find_last_not_of(' ', eq - 1) + 1 - start);
        if (!name.empty() && isSecretField(name))
            line = line.substr(0, eq + 1);
        out += line;
        out += '\n';
        pos = end + 1;
    }
    return out;
}

}  // namespace

void Config::applyForm(String* form)
{
    const std::string text = form ? form->str() : std::string();
    processLog()->debug("POST", String::tmp->append(withoutSecrets(text)));

    std::string newPassword, newPassword2;
    bool newPasswordPosted = false;
    int applied = 0;

    size_t pos = 0;
    const size_t n = text.size();
    while (true) {
        while (pos < n && (text[pos] == '\n' || text[pos] == ' '))
            ++pos;
        if (pos >= n)
            break;
        size_t start = pos;
        while (pos < n && text[pos] != '\n' && text[pos] != ' ' && text[pos] != '=')
            ++pos;
        std::string name = text.substr(start, pos - start);
        if (name.empty()) {
            // A line that starts with "=": nothing to apply on it.
            while (pos < n && text[pos] != '\n')
                ++pos;
            continue;
        }
        while (pos < n && text[pos] == ' ')
            ++pos;
        if (pos >= n || text[pos] != '=')
            continue;
        ++pos;
        size_t valueStart = pos;
        while (pos < n && text[pos] != '\n')
            ++pos;
        std::string value = text.substr(valueStart, pos - valueStart);

        if (name == "newPassword") {
            newPassword = value;
            newPasswordPosted = true;
        } else if (name == "newPassword2") {
            newPassword2 = value;
            newPasswordPosted = true;
        } else if (ConfigItem* it = getItem(name.c_str())) {
            String v(value);
            it->setEditorValueFromText(&v);
            ++applied;
        }
    }

    ConfigItem* passwordItem = getItem("password");
    if (!passwordItem)
        throw new Exception(String::tmp->append("password")->append(" does not exist"));
    std::unique_ptr<String> typed(ConfigItem::valueText(passwordItem->getType(), passwordItem->editorValue));
    // The stored password is a hash: the typed one is checked against it,
    // never written to a log.
    if (!checkPassword(typed->c_str())) {
        passwordItem->editorNote.set("<font color=\"#FF0000\">Invalid password</font>");
        throw new Exception("Invalid password");
    }
    if (newPasswordPosted) {
        if (newPassword != newPassword2) {
            passwordItem->editorNote.set("<font color=\"#FF0000\">Do not match</font>");
            throw new Exception("Do not match");
        }
        // An empty password could never be checked again and would lock
        // the editor for good.
        if (newPassword.empty()) {
            passwordItem->editorNote.set("<font color=\"#FF0000\">Empty password</font>");
            throw new Exception("Empty password");
        }
        String fresh(newPassword);
        setPassword(&fresh);
        passwordItem->setEditorValueFromText(&fresh);
    }

    for (int i = 0; i < itemCount; ++i)
        items[i]->copyEditorToFile();
    if (applied > 2)
        save();
    setError(95, String::tmp->append("Reload config pending"), "Close all connections to Burnerd!");
}
