// The web configuration editor's form operation: the editor password is
// checked (and may be changed), then the posted values go to the answering
// page's form and the file values, and are saved for the next reload.
#include <strings.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/Config.h"
#include "config/EditorForm.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Text.h"

namespace {

bool isSecretField(const std::string& name) {
    return Config::isSecretItem(name.c_str()) || strcasecmp(name.c_str(), "newPassword") == 0 ||
           strcasecmp(name.c_str(), "newPassword2") == 0;
}

// The form for the log: every field, with the password values left out.
std::string withoutSecrets(const std::string& text) {
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        size_t start = line.find_first_not_of(' ');
        size_t eq = line.find('=');
        std::string name = start == std::string::npos || eq == std::string::npos || eq < start
                               ? std::string()
                               : line.substr(start, line.find_last_not_of(' ', eq - 1) + 1 - start);
        if (!name.empty() && isSecretField(name)) line = line.substr(0, eq + 1);
        out += line;
        out += '\n';
        pos = end + 1;
    }
    return out;
}

// A refused save, beside the password field of the answer page.
std::string failureNote(const char* message) {
    return "<font color=\"#FF0000\">" + Text::escapeHTML(message) + "</font>";
}

}  // namespace

void Config::applyForm(String* form, EditorForm* answer) {
    const std::string text = form ? form->str() : std::string();
    processLog()->debug("POST", String::tmp->append(withoutSecrets(text)));
    EditorForm local;
    EditorForm& shown = answer ? *answer : local;

    std::string newPassword, newPassword2;
    bool newPasswordPosted = false;
    // The item lines in their order; none is applied before the password
    // has been checked.
    std::vector<std::pair<ConfigItem*, std::string>> lines;
    ConfigItem* passwordItem = getItem("password");
    if (!passwordItem) throw new Exception(String::tmp->append("password")->append(" does not exist"));
    std::unique_ptr<String> typed(ConfigItem::valueText(passwordItem->getType(), passwordItem->editorValue));

    size_t pos = 0;
    const size_t n = text.size();
    while (true) {
        while (pos < n && (text[pos] == '\n' || text[pos] == ' ')) ++pos;
        if (pos >= n) break;
        size_t start = pos;
        while (pos < n && text[pos] != '\n' && text[pos] != ' ' && text[pos] != '=') ++pos;
        std::string name = text.substr(start, pos - start);
        if (name.empty()) {
            // A line that starts with "=": nothing to apply on it.
            while (pos < n && text[pos] != '\n') ++pos;
            continue;
        }
        while (pos < n && text[pos] == ' ') ++pos;
        if (pos >= n || text[pos] != '=') continue;
        ++pos;
        size_t valueStart = pos;
        while (pos < n && text[pos] != '\n') ++pos;
        std::string value = text.substr(valueStart, pos - valueStart);

        if (name == "newPassword") {
            newPassword = value;
            newPasswordPosted = true;
        } else if (name == "newPassword2") {
            newPassword2 = value;
            newPasswordPosted = true;
        } else if (ConfigItem* it = getItem(name.c_str())) {
            // The page never shows the webhook secret, so its empty field
            // means "keep the saved one".
            if (strcasecmp(name.c_str(), "webhookSecret") == 0 && value.empty()) continue;
            if (it == passwordItem) typed->set(value.c_str());
            lines.emplace_back(it, value);
        }
    }

    // The stored password is a hash: the typed one is checked against it,
    // never written to a log.
    if (!checkPassword(typed->c_str())) {
        shown.setNote(passwordItem, "<font color=\"#FF0000\">Invalid password</font>");
        throw new WrongPasswordException("Invalid password");
    }
    int applied = 0;
    for (const auto& [item, value] : lines) {
        shown.post(item, value.c_str());
        ++applied;
    }
    if (newPasswordPosted) {
        if (newPassword != newPassword2) {
            shown.setNote(passwordItem, "<font color=\"#FF0000\">Do not match</font>");
            throw new Exception("Do not match");
        }
        // An empty password could never be checked again and would lock
        // the editor for good.
        if (newPassword.empty()) {
            shown.setNote(passwordItem, "<font color=\"#FF0000\">Empty password</font>");
            throw new Exception("Empty password");
        }
        String fresh(newPassword);
        try {
            setPassword(&fresh);
        } catch (Exception* raw) {
            ExceptionPtr e(raw);
            shown.setNote(passwordItem, failureNote(e->getMessage()));
            throw new Exception("%s", e->getMessage());
        }
        shown.post(passwordItem, newPassword.c_str());
    }

    for (int i = 0; i < itemCount; ++i) {
        // The typed editor password never reaches a file value.
        if (items[i] == passwordItem || !shown.copyToFile(items[i])) items[i]->copyEditorToFile();
    }
    if (applied > 2) {
        try {
            save();
        } catch (Exception* raw) {
            ExceptionPtr e(raw);
            shown.setNote(passwordItem, failureNote(e->getMessage()));
            throw new Exception("%s", e->getMessage());
        }
    }
    setError(95, String::tmp->append("Reload config pending"), "Close all connections to Burnerd!");
}
