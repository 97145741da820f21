#pragma once
// The account tools: the daemon's executable started as Brnpasswd (set the
// password of an account) or Brnuseradd (add an account).
#include <cstdio>
#include <string>

namespace AccountTool {

// True when the invocation name selects an account tool.
bool isAccountTool(const char* invocationName);

// The whole tool: usage, prompt, password read with the terminal's echo
// off, then the change of the accounts file. Messages go to out; returns the
// exit status (0, or 1 after a usage text or an error message).
int run(int argc, char** argv, FILE* in = stdin, FILE* out = stdout);
// The same with the role given: add (Brnuseradd) or change (Brnpasswd).
int run(bool add, int argc, char** argv, FILE* in, FILE* out);

// The steps main may call itself.
// The accounts file: the configuration's when it is loaded, else the file
// "accounts" in the directory that CONFIGDIR / BurnerdConfig name.
std::string accountsFile();
// The stored form of a password (a new salted hash).
std::string storedForm(const char* password);
// Brnpasswd: replaces the password of id; Brnuseradd: adds id with an empty
// mail address. Both throw Exception* (for example "ID already in use.").
void setPassword(const char* id, const char* password);
void addAccount(const char* id, const char* password);

}  // namespace AccountTool
