/*
 * Turns the words of the command line into an Options value and holds the help texts. Parsing is
 * driven by a table that maps an option's long name to a Spec: whether it takes a value, which
 * commands accept it and how it is stored. parseOptions makes two passes: the first sorts words
 * into options, command and arguments, the second checks the options against the command and
 * applies them. Two passes are needed because an option may stand before the command it belongs
 * to. Wrong usage found on the way is thrown as UsageError.
 */
#include "cli/Options.h"

#include "protocol/Errors.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <set>

namespace discloom {

namespace {

// The words accepted as a subcommand. A new command needs its name here, in the command sets of
// table() for the options it shares, and a branch in commandHelp, which otherwise answers with the
// general usage text.
const std::set<std::string> kCommands = {"burn",    "image",    "blank",    "copy",    "read-image", "writers",
                                         "project", "sessions", "projects", "account", "passwd",     "report",
                                         "token",   "jobs",     "job",      "cancel"};

// Converts the whole of v to a number from min to max, both included, or throws UsageError naming
// the option. "12" gives 12, while "12x" fails because strtol stops at the x and *end is not the
// terminating zero.
int parseInt(const std::string& opt, const std::string& v, int min, int max) {
    // strtol sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would make a good number look bad.
    errno = 0;
    char* end = nullptr;
    long n = std::strtol(v.c_str(), &end, 10);
    // The test for an empty string is needed on its own: strtol returns 0 for it with end at the
    // terminating zero, which would pass as a valid 0 where min is 0, as for --priority.
    if (v.empty() || errno != 0 || *end != '\0' || n < min || n > max)
        throw UsageError(opt + " needs a number from " + std::to_string(min) + " to " + std::to_string(max) +
                         ", not \"" + printable(v) + "\"");
    // The cast loses nothing, since n was just shown to lie between two int values.
    return static_cast<int>(n);
}

// One row of the option table. apply stores the option in the Options it is given; for an option
// without a value its second argument is an empty string, which those rows ignore.
struct Spec {
    bool takesValue;
    std::set<std::string> commands;  // empty: global
    std::function<void(Options&, const std::string&)> apply;
};

using Table = std::map<std::string, Spec>;

// Builds the table on the first call and returns the same object from then on. parseOptions keeps
// pointers to its Specs between the two passes, so the table must stay static and unchanged.
const Table& table() {
    // Sets shared by several options get a name here; an option with its own mix of commands, such
    // as --medium or --session, spells the set out in its row.
    static const std::set<std::string> G;
    static const std::set<std::string> burn = {"burn"};
    static const std::set<std::string> burnImage = {"burn", "image"};
    static const std::set<std::string> drive = {"burn", "blank", "copy", "read-image"};
    static const std::set<std::string> writing = {"burn", "copy"};
    // The rows run in the order the options were typed, so for a field written twice the last one
    // wins: "--no-joliet --joliet" leaves joliet true. --image is different, as it appends and so
    // may be repeated. Number ranges are checked inside apply, that is in the second pass; an
    // unknown option later on the line is therefore reported before a bad number. The upper limit
    // of --job-timeout, 7 * 86400, is 604800 seconds or seven days.
    static const Table t = {
        {"--server", {true, G, [](Options& o, const std::string& v) { o.server = v; }}},
        {"--ssl", {false, G, [](Options& o, const std::string&) { o.ssl = true; }}},
        {"--ca", {true, G, [](Options& o, const std::string& v) { o.caFile = v; }}},
        {"--insecure", {false, G, [](Options& o, const std::string&) { o.insecure = true; }}},
        {"--user", {true, G, [](Options& o, const std::string& v) { o.user = v; }}},
        {"--password-file", {true, G, [](Options& o, const std::string& v) { o.passwordFile = v; }}},
        {"--new-password-file", {true, {"passwd"}, [](Options& o, const std::string& v) { o.newPasswordFile = v; }}},
        {"--timeout",
         {true, G, [](Options& o, const std::string& v) { o.timeout = parseInt("--timeout", v, 1, 86400); }}},
        {"--job-timeout",
         {true, G,
          [](Options& o, const std::string& v) { o.jobTimeout = parseInt("--job-timeout", v, 1, 7 * 86400); }}},
        {"--verbose", {false, G, [](Options& o, const std::string&) { o.verbose = true; }}},
        {"--json", {false, G, [](Options& o, const std::string&) { o.json = true; }}},
        {"--plain", {false, G, [](Options& o, const std::string&) { o.plain = true; }}},
        {"--yes", {false, G, [](Options& o, const std::string&) { o.yes = true; }}},
        {"--help", {false, G, [](Options& o, const std::string&) { o.help = true; }}},
        {"--version", {false, G, [](Options& o, const std::string&) { o.version = true; }}},

        {"--audio", {false, burn, [](Options& o, const std::string&) { o.audio = true; }}},
        {"--image", {true, burn, [](Options& o, const std::string& v) { o.images.push_back(v); }}},
        {"--copies",
         {true, writing, [](Options& o, const std::string& v) { o.copies = parseInt("--copies", v, 1, 999); }}},
        {"--speed", {true, drive, [](Options& o, const std::string& v) { o.speed = parseInt("--speed", v, 1, 999); }}},
        {"--medium",
         {true,
          {"burn", "blank", "copy", "read-image", "project"},
          [](Options& o, const std::string& v) { o.medium = v; }}},
        {"--writer", {true, {"burn", "blank", "copy"}, [](Options& o, const std::string& v) { o.writer = v; }}},
        {"--verify", {false, writing, [](Options& o, const std::string&) { o.verify = true; }}},
        {"--volume-id", {true, burnImage, [](Options& o, const std::string& v) { o.volumeId = v; }}},
        {"--joliet", {false, burnImage, [](Options& o, const std::string&) { o.joliet = true; }}},
        {"--no-joliet", {false, burnImage, [](Options& o, const std::string&) { o.joliet = false; }}},
        {"--rock-ridge", {false, burnImage, [](Options& o, const std::string&) { o.rockRidge = true; }}},
        {"--no-rock-ridge", {false, burnImage, [](Options& o, const std::string&) { o.rockRidge = false; }}},
        {"--hfs", {false, burnImage, [](Options& o, const std::string&) { o.hfs = true; }}},
        {"--boot", {true, burnImage, [](Options& o, const std::string& v) { o.bootImage = v; }}},
        {"--multi", {false, burn, [](Options& o, const std::string&) { o.multi = true; }}},
        {"--append", {false, burn, [](Options& o, const std::string&) { o.append = true; }}},
        {"--dao", {false, writing, [](Options& o, const std::string&) { o.dao = true; }}},
        {"--simulate", {false, writing, [](Options& o, const std::string&) { o.simulate = true; }}},
        {"--overburn", {false, burn, [](Options& o, const std::string&) { o.overburn = true; }}},
        {"--blank-first", {false, writing, [](Options& o, const std::string&) { o.blankFirst = true; }}},
        {"--format", {false, burn, [](Options& o, const std::string&) { o.format = true; }}},
        {"--dvd-video", {false, burn, [](Options& o, const std::string&) { o.dvdVideo = true; }}},
        {"--hide-contents", {false, burn, [](Options& o, const std::string&) { o.hideContents = true; }}},
        {"--offline", {false, burn, [](Options& o, const std::string&) { o.offline = true; }}},
        {"--session", {true, {"burn", "image", "read-image"}, [](Options& o, const std::string& v) { o.session = v; }}},
        {"--key", {true, burn, [](Options& o, const std::string& v) { o.key = v; }}},
        {"--write-protect", {true, burnImage, [](Options& o, const std::string& v) { o.writeProtect = v; }}},
        {"--require-key", {false, burn, [](Options& o, const std::string&) { o.requireKey = true; }}},
        {"--reject-blank", {false, burn, [](Options& o, const std::string&) { o.rejectBlank = true; }}},
        {"--from", {true, burn, [](Options& o, const std::string& v) { o.projectFrom = v; }}},
        {"--to", {true, burn, [](Options& o, const std::string& v) { o.projectTo = v; }}},
        {"--label", {true, burn, [](Options& o, const std::string& v) { o.projectLabel = v; }}},
        {"--contents", {true, burn, [](Options& o, const std::string& v) { o.projectContents = v; }}},
        {"--project", {true, burn, [](Options& o, const std::string& v) { o.project = v; }}},
        {"--detach", {false, burn, [](Options& o, const std::string&) { o.detach = true; }}},
        {"--priority",
         {true, burn, [](Options& o, const std::string& v) { o.priority = parseInt("--priority", v, 0, 9); }}},
        {"--state", {true, {"jobs"}, [](Options& o, const std::string& v) { o.jobState = v; }}},
        {"--placeholders", {false, {"image"}, [](Options& o, const std::string&) { o.placeholders = true; }}},
    };
    return t;
}

// Short forms and the long names they stand for, replaced before the table is searched, so the
// table needs long names only. Case matters: -v is --verbose and -V is --version. A short option
// is matched as a whole word, so "-vy" is not split into two.
const std::map<std::string, std::string> kShort = {{"-h", "--help"},   {"-v", "--verbose"}, {"-y", "--yes"},
                                                   {"-s", "--server"}, {"-u", "--user"},    {"-V", "--version"}};

}  // namespace

// Compares the whole word, case included, so "project" and "projects" are two different commands.
bool isCommand(const std::string& name) { return kCommands.count(name) > 0; }

// The first word that is neither an option nor the value of one becomes the command, and later
// such words become its arguments. For example "--copies 2 burn a b" gives the command "burn",
// copies 2 and the arguments "a" and "b". An empty argv is no error and returns the defaults.
Options parseOptions(const std::vector<std::string>& argv) {
    Options o;
    // An option as the first pass saw it. The name is already the long form, and spec points into
    // the static table, so it stays valid as seen grows.
    struct Pending {
        std::string name, value;
        const Spec* spec;
    };
    std::vector<Pending> seen;
    bool endOfOptions = false;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        std::string a = argv[i];
        // Only the first "--" is dropped; after it words are taken as they stand, even with a
        // leading dash. "burn -- -x" has the single argument "-x", and a second "--" would be an
        // argument too.
        if (!endOfOptions && a == "--") {
            endOfOptions = true;
            continue;
        }
        // A lone "-" is too short to be an option and counts as an ordinary word.
        if (!endOfOptions && a.size() > 1 && a[0] == '-') {
            std::string name = a, value;
            // Kept apart from the value because an inline value may be empty: "--label=" gives an
            // empty label and must not swallow the next word.
            bool hasInline = false;
            // Only names with two dashes are split, and only at the first equals sign, so
            // "--label=a=b" stores "a=b". A short option takes its value from the next word
            // instead.
            if (auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
                name = a.substr(0, eq);
                value = a.substr(eq + 1);
                hasInline = true;
            }
            // From here on name is the long form, which is also what the later error messages
            // show.
            if (auto s = kShort.find(name); s != kShort.end()) name = s->second;
            // Tested ahead of the table search so that the user learns the alternatives instead of
            // reading that the option is unknown. "--password=x" is caught as well, since the
            // value was already cut off; --password-file is not, as whole names are compared.
            if (name == "--password" || name == "-p")
                throw UsageError(
                    "a password is never taken from the command line: use the prompt, "
                    "DISCLOOM_PASSWORD or --password-file");
            auto it = table().find(name);
            // Shows the word as typed, including an inline value, and not the expanded name.
            if (it == table().end()) throw UsageError("unknown option " + printable(a));
            if (it->second.takesValue && !hasInline) {
                // The value is the next word whatever it looks like, so a value may begin with a
                // dash. Only the end of the line counts as a missing value.
                if (i + 1 >= argv.size()) throw UsageError(name + " needs a value");
                // Advancing i here keeps the loop from reading the value again as the command or
                // an argument.
                value = argv[++i];
            } else if (!it->second.takesValue && hasInline) {
                throw UsageError(name + " takes no value");
            }
            // Nothing is applied yet, because the command that decides whether the option is
            // allowed may still follow.
            seen.push_back({name, value, &it->second});
            continue;
        }
        if (o.command.empty())
            o.command = a;
        else
            o.args.push_back(a);
    }
    // The command is now known if one was given. Without one the check on commands is skipped, and
    // the options are applied all the same, so "discloom --help" parses.
    for (const auto& p : seen) {
        if (!p.spec->commands.empty() && !o.command.empty() && !p.spec->commands.count(o.command))
            throw UsageError(p.name + " does not apply to " + o.command);
        p.spec->apply(o, p.value);
    }
    // An empty command is let through, and the caller finds it in o.command. A given one must be
    // in kCommands.
    if (!o.command.empty() && !isCommand(o.command))
        throw UsageError("unknown command \"" + printable(o.command) + "\" (see discloom --help)");
    // The rules that tie options to each other come after the loop, when the fields are final, so
    // the order on the command line does not matter: "--ca FILE --ssl" and "--ssl --ca FILE" are
    // both accepted.
    if (o.insecure && !o.caFile.empty()) throw UsageError("--ca and --insecure exclude each other");
    // Both options concern the check of the server's certificate, and a plain connection has none
    // to check.
    if ((o.insecure || !o.caFile.empty()) && !o.ssl) throw UsageError("--ca and --insecure need --ssl");
    if (o.json && o.plain) throw UsageError("--json and --plain exclude each other");
    // priority is an optional, so this asks whether the option was given and not whether it is
    // above zero: "--priority 0" needs --detach too.
    if (o.priority && !o.detach) throw UsageError("--priority needs --detach");
    return o;
}

// The general help, also used by commandHelp as its fallback. The text is typed by hand: the 60
// and 7200 seconds repeat the defaults of timeout and jobTimeout in Options and must change with
// them. In a raw string like this a closing parenthesis directly followed by a double quote would
// end the literal.
std::string usageText() {
    return R"(Usage: discloom [global options] COMMAND [options] [arguments]

Burns CDs and DVDs on a Burnerd server.

Commands:
  burn PATH...            upload files and directories and burn them
  burn --audio FILE...    burn an audio CD from WAV, MP3 or Ogg files
  burn --image FILE.iso   burn a disc image
  image OUT.iso PATH...   have the server make an ISO image and save it
  blank [fast|all|session]  blank a rewritable disc
  copy                    copy a disc from the server's reader to a writer
  read-image --session NAME  read a disc into a stored session on the server
  writers                 list the server's writers
  sessions                list your stored sessions
  projects                list your saved projects
  report JOB              the checksum report of a disc ("HINT report JOB")
  project save NAME PATH...  remember PATHs as a project on the server
  project show NAME       print what a saved project holds
  account new NAME MAIL   ask for an account; the password comes by mail
  token new NAME          make an API token (shown once); token list, token revoke NAME
  passwd                  change your password
  jobs                    list your jobs on the server (id, state, progress, ...)
  job ID                  follow a job until it ends (its exit status is the job's)
  cancel ID               cancel a job that waits in the queue or for a disc

Global options:
  --server HOST[:PORT]    server (default: $DISCLOOM_SERVER, else localhost:12411)
  --ssl                   talk TLS; the certificate is checked against the
                          system's store, or --ca FILE; --insecure skips the check
  --user NAME             log in (password from the prompt, $DISCLOOM_PASSWORD
                          or --password-file FILE)
  --timeout SECONDS       limit for connecting and for each answer (60)
  --job-timeout SECONDS   longest silence accepted during a job (7200)
  --verbose, -v           show tool output and the protocol exchange
  --json                  print one JSON object per event line
  --plain                 timestamped lines even on a terminal
  --yes, -y               accept every disc the server asks about
  --help, -h              help (also: discloom COMMAND --help)
  --version               print the version

Exit status: 0 success, 1 refused by the server or the job failed, 2 wrong
usage, 3 connection or protocol failure, 4 local file or terminal problem,
130 interrupted.
)";
}

// Compares c with the command names one by one and returns the first match. Each command in
// kCommands has a branch; an empty or unknown name falls through to the general usage text, so the
// caller need not check it first.
std::string commandHelp(const std::string& c) {
    // The options listed here follow the rows of table() that allow "burn". Only the negative
    // forms of the Joliet and Rock Ridge options appear, because both are on by default and the
    // positive forms merely undo an earlier negative one. The range 0 to 9 for --priority repeats
    // the limits given to parseInt.
    if (c == "burn")
        return R"(Usage: discloom burn [options] PATH...
       discloom burn --audio [options] FILE...
       discloom burn --image FILE.iso [options]
       discloom burn --session NAME [options]
       discloom burn --project NAME [options]

Uploads the files and directories (with their modes and times) and burns
them. A directory named with a trailing "/" puts its contents at the root of
the disc; otherwise the directory itself is placed there. With --session and
no PATH, a session stored on the server is burnt. With --project the paths
(and the medium) saved with "discloom project save" are uploaded and burnt.

Options:
  --audio                 the FILEs are audio tracks (.wav, .mp3, .ogg)
  --image FILE            burn a disc image (may be repeated)
  --copies N              number of copies
  --speed N               writing speed
  --medium TYPE           CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW, "DVD+R DL",
                          BD-R, BD-RE, "BD-R DL"
  --writer LABEL|N        a writer as "discloom writers" lists it, or its number
  --verify                compare the disc with the data after writing
  --volume-id ID          volume name (at most 32 characters)
  --no-joliet, --no-rock-ridge   leave out these name extensions
  --hfs                   add an HFS file system
  --boot PATH             El Torito boot image (a path on the disc)
  --multi                 leave the disc open for further sessions
  --append                add a session to a disc that is not empty
  --dao                   write disc-at-once
  --simulate              simulate: the laser stays off
  --overburn              write beyond the nominal capacity
  --blank-first           fast-blank a CD-RW before writing
  --format                format a DVD+RW first
  --dvd-video             make a DVD-Video disc
  --hide-contents         do not import the previous sessions
  --key KEY               key of discs you may add to
  --write-protect KEY     mark the disc with this key
  --require-key           refuse discs that carry no key
  --reject-blank          refuse blank discs
  --from, --to, --label, --contents TEXT   project information
  --offline               go offline once a writer is reserved; the burn goes on
  --session NAME          keep the upload as a named session
  --project NAME          burn the paths of a saved project (needs --user)
  --detach                upload through the server's JSON API, submit the job,
                          print its id and leave; follow it with "discloom job ID"
                          (takes --medium, --copies, --verify, --writer,
                          --volume-id, --multi, --session and --priority;
                          with --audio only --medium CD-R or CD-RW, --copies,
                          --writer, --session and --priority)
  --priority N            the job's priority, 0 to 9 (with --detach)
)";
    // "save" and "show" are not commands of their own: they arrive as the first argument, followed
    // by the name and the paths. --medium is the one option in the table that names "project".
    if (c == "project")
        return R"(Usage: discloom project save [--medium TYPE] NAME PATH...
       discloom project show NAME

Saves on the server which local files and directories make up a disc (and
its medium), so "discloom burn --project NAME" can burn them again later.
Only the paths are saved, not the data. Needs --user.
)";
    // The first options listed are those of the burnImage set, which is why they read "as for
    // burn". --placeholders belongs to this command alone.
    if (c == "image")
        return R"(Usage: discloom image [options] OUT.iso PATH...

Uploads the files and directories and saves the ISO image the server makes
of them as OUT.iso.

Options:
  --volume-id ID, --no-joliet, --no-rock-ridge, --hfs, --boot PATH,
  --write-protect KEY     as for burn
  --placeholders          do not upload large files: the server leaves a
                          mark in the image and discloom fills in the data
  --session NAME          keep the upload as a named session
)";
    // The blanking type is an argument and not an option, so it ends up in args, which is empty
    // when no type is given.
    if (c == "blank")
        return R"(Usage: discloom blank [options] [fast|all|session]

Blanks a rewritable disc (fast when no type is given).

Options:
  --writer LABEL|N, --medium TYPE, --speed N
)";
    // These are the options of the writing set together with --speed, --medium and --writer; a
    // change to those sets in table() has to be repeated here.
    if (c == "copy")
        return R"(Usage: discloom copy [options]

Copies the disc that you put into the server's reader onto blank discs.

Options:
  --copies N, --speed N, --medium TYPE, --writer LABEL|N, --verify,
  --blank-first, --simulate, --dao
)";
    // --session is written without brackets because the command needs it; the parser itself
    // accepts the command without it.
    if (c == "read-image")
        return R"(Usage: discloom read-image --session NAME [--medium TYPE] [--speed N]

Reads a disc into the session NAME on the server (needs --user); it can be
burnt later with "discloom burn --session NAME".
)";
    if (c == "writers")
        return "Usage: discloom writers\n\nLists the writers of the server with the labels --writer accepts.\n";
    if (c == "sessions") return "Usage: discloom sessions\n\nLists the sessions stored for you on the server.\n";
    if (c == "report")
        return R"(Usage: discloom report JOB

Prints the checksum report the server kept of a disc it wrote for you: the
job, the user, the image's SHA-256 and one line per file with its
verification (yes, no or -), size, SHA-256 and path.
)";
    // --state is stored as typed and not compared with the names listed here. A state with spaces
    // has to reach the program as one word, hence the quotes around those names.
    if (c == "jobs")
        return R"(Usage: discloom jobs [--state STATE]

Lists the jobs the server knows of for you (an administrator sees all): id,
state, progress, writer, creation time and user. STATE is one of queued,
"waiting for medium", "making image", writing, fixating, verifying, done,
failed, cancelled.
)";
    // The ID is an ordinary argument that parseOptions passes on as text.
    if (c == "job")
        return R"(Usage: discloom job ID

Follows the job ID (as "discloom jobs" or "discloom burn --detach" print
it) with the same progress display as a burn, from its first event, until
it ends. The exit status is 0 when the job is done, 1 when it failed or was
cancelled. Ctrl-C stops following; the job goes on.
)";
    if (c == "cancel")
        return R"(Usage: discloom cancel ID

Cancels the job ID: a wait in the queue or for a disc ends at once, a
running write cannot be stopped.
)";
    if (c == "projects")
        return "Usage: discloom projects\n\nLists your saved projects: name, files, tracks, size and date.\n";
    if (c == "account")
        return "Usage: discloom account new NAME MAIL\n\nAsks the server for an account; the password is sent to "
               "MAIL.\n";
    // As with "project", the words "new", "list" and "revoke" come in as the first argument, so
    // "token new NAME" has the command "token" and two arguments.
    if (c == "token")
        return R"(Usage: discloom token new NAME
       discloom token list
       discloom token revoke NAME

Tokens let programs use the server's JSON API (/api/v1/) as you, with the
header "Authorization: Bearer TOKEN", without your password. "new" prints
the token: it is shown this once, the server keeps only its hash. "list"
prints the name and date of each of your tokens; "revoke" ends one. NAME:
letters, digits, ".", "_" and "-", at most 64. Needs --user.
)";
    // --new-password-file is accepted for this command only, while --user is a global option.
    if (c == "passwd")
        return R"(Usage: discloom passwd --user NAME [--new-password-file FILE]

Changes the password of NAME. The new password is asked twice at the
prompt, or read from $DISCLOOM_NEW_PASSWORD or the file.
)";
    return usageText();
}

}  // namespace discloom
