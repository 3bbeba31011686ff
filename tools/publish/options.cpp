/*
 * Turns the command line into one Command (help, prune, check, new key or publish) or an error
 * that says what is wrong. parseArguments works in two stages. The first walks the arguments once,
 * letting optionValue match an option and step over its value, and checks each value on its own.
 * The second looks at which options were given together, picks the mode and builds its options.
 * What depends on more than one option, such as plain http to another machine, has to wait for the
 * second stage, because options may come in any order.
 */
#include "publish/options.hpp"

#include "publish/names.hpp"
#include "text/utf8.hpp"

#include <charconv>
#include <optional>
#include <system_error>

namespace vantorix::publish {

// main prints this on one line behind the message about a bad argument, so it holds no line break.
// The literals join without a separator, which is why each but the last ends in a space.
const std::string_view usageLine =
    "vantorix-publish GAME_DIR OUT_DIR|s3://BUCKET[/PREFIX] --version V [--exclude GLOB]... "
    "[--layout paths|objects|both] [--sign KEY [--sequence N] [--expires AGE]] "
    "[--patch-history N | --no-patches] | --check URL|s3://BUCKET[/PREFIX] | "
    "--prune OUT_DIR|s3://BUCKET[/PREFIX] --keep N | --new-key DIR";

// main writes this to standard output as it stands, line breaks included. A closing parenthesis
// right before a double quote would end the raw string early. Ranges given here, such as 1 to 64
// for --jobs and 1 to 1000 for --keep, are repeated in parseArguments and must change with it.
const std::string_view helpText =
    R"(usage: vantorix-publish GAME_DIR OUT_DIR --version V [--exclude GLOB]...
                        [--layout paths|objects|both]
                        [--sign KEY [--sequence N] [--expires AGE]]
                        [--patch-history N | --no-patches]
       vantorix-publish GAME_DIR s3://BUCKET[/PREFIX] --version V [--exclude GLOB]...
                        [--layout paths|objects|both]
                        [--endpoint URL [--insecure-endpoint]] [--region R] [--jobs N]
                        [--sign KEY --sequence N [--expires AGE]]
       vantorix-publish --prune OUT_DIR|s3://BUCKET[/PREFIX] --keep N
                        [--endpoint URL [--insecure-endpoint]] [--region R]
       vantorix-publish --check URL
       vantorix-publish --check s3://BUCKET[/PREFIX] [--endpoint URL [--insecure-endpoint]]
                        [--region R]
       vantorix-publish --new-key DIR

Writes what an update server serves: every file of GAME_DIR at its path under
OUT_DIR, then OUT_DIR/version.json with version V and the SHA-256 of every file.

With s3://BUCKET/PREFIX it publishes straight into a bucket of any S3-compatible
store instead: it reads the version.json published there, uploads only the
files whose digest differs, and writes version.json only once every file is
confirmed stored. Every object gets "Cache-Control: no-cache", so that a CDN in
front of the bucket asks the bucket again before it serves a file: the files
keep their names from version to version. Players' launchers then use the
bucket's public address (endpoint/BUCKET/PREFIX, or the CDN's) as their
update URL.

  --version V      the version name that players' launchers compare (any text)
  --exclude GLOB   leave matching files out; may be given many times.
                   A GLOB without "/" matches any one name along a file's path:
                   "*.psd", ".*", "Thumbs.db", "src" (a folder and all in it).
                   A GLOB with "/" matches the path from GAME_DIR of the file or
                   of a folder above it: "docs/*.md", "raw/drafts".
                   "*" and "?" never match "/"; "*" matches a leading ".".
  --sign KEY       also write OUT_DIR/version.json.sig, signed with the private
                   key in the PEM file KEY, for launchers built with its public
                   key; upload it after the files and before version.json
  --sequence N     the release's sequence number, which must grow with every
                   release (default: one more than OUT_DIR/version.json.sig's),
                   at most 4294967296
  --expires AGE    launchers refuse the signature after AGE: "30d" (days) or
                   "12h" (hours); by default it never expires
  --check URL      fetch URL/version.json and every file it lists, as the
                   launcher does (from its object when version.json names
                   "objects"), and list each file that is missing or differs;
                   also report URL/version.json.sig, and fail when launchers that
                   check signatures would refuse it (other bytes, expired)
                   with s3://BUCKET/PREFIX, the same through signed requests
  --new-key DIR    make an Ed25519 key pair: DIR/private-key.pem, which signs and
                   must never be shipped or uploaded, and DIR/public-key.pem,
                   which launchers are built with; an existing key is never
                   overwritten
  --endpoint URL   the store's address (default https://s3.REGION.amazonaws.com);
                   buckets are addressed in the path: URL/BUCKET/KEY. A plain
                   http:// address must be this machine's (127.0.0.1, localhost,
                   [::1])
  --insecure-endpoint
                   take a plain http:// --endpoint elsewhere too, although the
                   key id, the session token and every file then travel
                   unencrypted
  --region R       the region that requests are signed for (default AWS_REGION)
  --jobs N         uploads at once, 1 to 64 (default 8)
  --layout L       how the files are stored: "paths" (the default) at their
                   paths; "objects" once each under its SHA-256, as
                   objects/ab/ab12..., which caches may keep for good, with
                   version.json saying so; "both" at their paths and as
                   objects, for launchers of either kind. With objects a
                   history of the releases goes into .releases.json
  --prune OUT_DIR  remove the objects (and patches stored as objects) that no
                   release among the last N of .releases.json references;
                   never those of the current version.json or the one before
  --keep N         with --prune: the releases whose objects stay, 1 to 1000
                   (fewer than 2 keeps 2)
  --patch-history N
                   make patches from the last N published versions (default 1);
                   see "Patches" below
  --no-patches     make no patches, and remove those of earlier versions
  -h, --help       show this help

The keys for a bucket come from AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and,
for temporary keys, AWS_SESSION_TOKEN; the region from --region or AWS_REGION.
Files of 64 MiB and more go up in parts of 16 MiB.

Skipped, with a line each: a file or folder whose name begins with "."
(.DS_Store, .git), which the launcher would refuse and no game needs.
Refused, so that nothing is written and the exit status is 2, unless an
--exclude leaves them out:
  a file whose name the launcher refuses: names may hold only A-Z a-z 0-9 _ - .
  and no path may hold "..";
  a symbolic link that leads out of GAME_DIR, to a folder, or to nothing;
  anything that is not a file (pipes, sockets, devices);
  a file GAME_DIR/version.json or GAME_DIR/version.json.sig, which the
  manifest or its signature would overwrite.
A symbolic link to a file inside GAME_DIR is published as a copy of that file.
Empty folders are not published. Files already in OUT_DIR or the bucket that
this version does not list are left there: the launcher fetches only the files
listed.

Patches: when OUT_DIR already holds a published version, each file of at
least 1 MiB (and at most 2 GiB) whose content changed gets a patch from its
published content to the new one, made before the file is replaced, and kept
only when smaller than half the file. The patches and their index go into
OUT_DIR/.patches, beside version.json, and are written before it; launchers
then fetch a patch instead of the whole file, and launchers that know nothing
of patches still update from whole files. With --patch-history N above 1 the
published contents of large files are kept in OUT_DIR/.patches/bases (hard
links where the file system allows), so that players up to N versions behind
get a patch too. Patches are made for folders only, not for s3:// buckets.

A run that fails or is interrupted leaves version.json as it was, and, in a
bucket, aborts the multipart uploads it had begun; the next run sends again
every file that the interrupted one may have replaced.

Exit status: 0 done; 1 a file could not be read or written, a request to the
store failed, or --check found a problem; 2 bad arguments, missing keys, a
refused file, an unusable signing key, or a sequence not above the last or
above 4294967296;
130 interrupted.
)";

namespace {

// "--name VALUE" or "--name=VALUE": the value, taking the next argument when needed.
std::optional<std::string_view> optionValue(std::string_view name,
                                            std::span<const std::string_view> arguments,
                                            std::size_t& i, std::string& error) {
    const std::string_view argument = arguments[i];
    // The separate form: for `--keep 3` the value is the next argument, and `i` moves onto it so
    // that the caller's loop goes on behind it. The next argument is taken whatever it looks like,
    // so `--version --sign` makes "--sign" the version.
    if (argument == name) {
        if (i + 1 == arguments.size()) {
            // Tells a missing value from an option of another name: both return nothing, but only
            // this one fills `error`.
            error = std::string(name) + " needs a value";
            return std::nullopt;
        }
        return arguments[++i];
    }
    // The joined form. The length test comes first so that argument[name.size()] exists, and the
    // "=" keeps a longer option name from matching a shorter one. `--keep=` gives an empty value,
    // which the caller has to judge.
    if (argument.size() > name.size() && argument.starts_with(name) && argument[name.size()] == '=')
        return argument.substr(name.size() + 1);
    return std::nullopt;
}

} // namespace

std::optional<std::int64_t> parseLifetime(std::string_view text) {
    if (text.size() < 2 || (text.back() != 'd' && text.back() != 'h'))
        return std::nullopt;
    const std::string_view digits = text.substr(0, text.size() - 1);
    // Up to ten years, which keeps the sum with the current time far from overflowing.
    std::int64_t count = 0;
    // from_chars stops at the first character that is not part of the number, so `end` must be the
    // end of the digits: "3x0d" fails there. It does take a leading minus, which count < 1
    // refuses.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    // Seconds in a day or an hour: "30d" gives 30 * 86400 = 2592000 and "12h" gives 12 * 3600 =
    // 43200.
    const std::int64_t unit = text.back() == 'd' ? 86400 : 3600;
    // The limit is inclusive and the same for both units: 3660d and 87840h both come to 316224000
    // seconds and pass.
    if (error != std::errc() || end != digits.data() + digits.size() || digits.front() == '+' ||
        count < 1 || count * unit > 3660 * std::int64_t{86400})
        return std::nullopt;
    return count * unit;
}

Result<Command> parseArguments(std::span<const std::string_view> arguments) {
    // Complaints made in this function are of the refused kind; errors from parseEndpoint and
    // parseS3Url are passed on as they come.
    const auto failure = [](std::string message) {
        return std::unexpected(Error{Error::Kind::refused, std::move(message)});
    };
    std::vector<std::string_view> positional;
    // An optional stays empty until its option is seen, so a second use can be told from the first
    // even when the value is 0. The views point into the caller's arguments.
    std::optional<std::string_view> version;
    std::optional<std::string_view> url;
    std::optional<std::string_view> newKey;
    std::optional<std::string_view> signKey;
    std::optional<std::uint64_t> sequence;
    std::optional<std::int64_t> lifetime;
    std::vector<std::string> excludes;
    StoreOptions store;
    std::optional<std::size_t> jobs;
    std::optional<std::size_t> patchHistory;
    bool noPatches = false;
    std::optional<Layout> layout;
    std::optional<std::string_view> prune;
    std::optional<std::size_t> keep;
    bool optionsEnded = false;

    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        // A lone "-" and everything behind "--" count as folders, so a folder whose name begins
        // with a dash can be given after "--".
        if (optionsEnded || argument == "-" || !argument.starts_with('-')) {
            positional.push_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        // Returns at once, so later arguments are not looked at, while a fault in an earlier one
        // has been reported already. A help flag taken as the value of an option, as in `--version
        // -h`, does not get here.
        if (argument == "--help" || argument == "-h")
            return HelpRequest{};

        // Flags without a value are compared whole: `--no-patches=1` does not match and ends as an
        // unknown option. Giving the flag twice changes nothing.
        if (argument == "--no-patches") {
            noPatches = true;
            continue;
        }
        if (argument == "--insecure-endpoint") {
            store.insecureEndpoint = true;
            continue;
        }
        // Fresh for each argument. When an option lacks its value, optionValue fills this and
        // returns nothing; the names further down the chain do not match either, so the branch
        // near its end reports it.
        std::string error;
        if (const auto value = optionValue("--version", arguments, i, error)) {
            if (version)
                return failure("--version given twice");
            if (value->empty())
                return failure("--version needs a non-empty value");
            // manifestText needs a version that is valid UTF-8, so other bytes are refused here,
            // before any work is done.
            if (!text::isValidUtf8(*value))
                return failure("--version must be UTF-8 text");
            version = value;
        } else if (const auto value = optionValue("--exclude", arguments, i, error)) {
            // Each use adds a pattern, so there is no test for a second one. "/" is refused like
            // an empty value, as it holds no name to match.
            if (value->empty() || *value == "/")
                return failure("--exclude needs a non-empty GLOB");
            excludes.emplace_back(*value);
        } else if (const auto value = optionValue("--check", arguments, i, error)) {
            if (url)
                return failure("--check given twice");
            if (value->empty())
                return failure("--check needs a URL");
            url = value;
        } else if (const auto value = optionValue("--new-key", arguments, i, error)) {
            if (newKey)
                return failure("--new-key given twice");
            if (value->empty())
                return failure("--new-key needs a folder");
            newKey = value;
        } else if (const auto value = optionValue("--sign", arguments, i, error)) {
            if (signKey)
                return failure("--sign given twice");
            if (value->empty())
                return failure("--sign needs a key file");
            signKey = value;
        } else if (const auto value = optionValue("--sequence", arguments, i, error)) {
            std::uint64_t number = 0;
            // An unsigned from_chars takes no sign, and a number beyond 64 bits sets `bad`. Zero
            // passes, as only the form is checked here.
            const auto [end, bad] =
                std::from_chars(value->data(), value->data() + value->size(), number);
            // Tested before the result of the parse, so a second --sequence is reported as such
            // even when its value is malformed.
            if (sequence)
                return failure("--sequence given twice");
            if (value->empty() || bad != std::errc() || end != value->data() + value->size())
                return failure("--sequence needs a whole number");
            sequence = number;
        } else if (const auto value = optionValue("--expires", arguments, i, error)) {
            if (lifetime)
                return failure("--expires given twice");
            lifetime = parseLifetime(*value);
            if (!lifetime)
                return failure("--expires needs days or hours, such as 30d or 12h");
        } else if (const auto value = optionValue("--endpoint", arguments, i, error)) {
            if (!store.endpoint.empty())
                return failure("--endpoint given twice");
            // parseEndpoint judges the address itself. Whether plain http is acceptable is decided
            // after the loop, since --insecure-endpoint may come later on the line.
            auto endpoint = parseEndpoint(*value);
            if (!endpoint)
                return std::unexpected(std::move(endpoint.error()));
            store.endpoint = std::move(*endpoint);
        } else if (const auto value = optionValue("--region", arguments, i, error)) {
            if (!store.region.empty())
                return failure("--region given twice");
            // The default endpoint has the region inside its host name, where a colon or a slash
            // would end the host.
            if (value->empty() || value->find_first_of(":/ \t\n") != std::string_view::npos)
                return failure("--region needs a region name, such as eu-west-1");
            store.region = std::string(*value);
        } else if (const auto value = optionValue("--jobs", arguments, i, error)) {
            if (jobs)
                return failure("--jobs given twice");
            std::size_t n = 0;
            const auto [end, code] =
                std::from_chars(value->data(), value->data() + value->size(), n);
            // Comparing `end` with the end of the value refuses trailing text such as "8x", and an
            // empty value fails through `code`. --keep and --patch-history are checked in the same
            // way with limits of their own.
            if (code != std::errc{} || end != value->data() + value->size() || n < 1 || n > 64)
                return failure("--jobs needs a number from 1 to 64");
            jobs = n;
        } else if (const auto value = optionValue("--layout", arguments, i, error)) {
            if (layout)
                return failure("--layout given twice");
            // Compared exactly, so "Paths" is refused. `layout` stays empty when the option is
            // absent, which lets the other modes notice one that was given; the default comes in
            // only for a publish.
            if (*value == "paths")
                layout = Layout::paths;
            else if (*value == "objects")
                layout = Layout::objects;
            else if (*value == "both")
                layout = Layout::both;
            else
                return failure("--layout needs paths, objects or both");
        } else if (const auto value = optionValue("--prune", arguments, i, error)) {
            if (prune)
                return failure("--prune given twice");
            if (value->empty())
                return failure("--prune needs a folder or an s3:// address");
            prune = value;
        } else if (const auto value = optionValue("--keep", arguments, i, error)) {
            if (keep)
                return failure("--keep given twice");
            std::size_t n = 0;
            const auto [end, code] =
                std::from_chars(value->data(), value->data() + value->size(), n);
            if (code != std::errc{} || end != value->data() + value->size() || n < 1 || n > 1000)
                return failure("--keep needs a number from 1 to 1000");
            keep = n;
        } else if (const auto value = optionValue("--patch-history", arguments, i, error)) {
            if (patchHistory)
                return failure("--patch-history given twice");
            std::size_t n = 0;
            const auto [end, code] =
                std::from_chars(value->data(), value->data() + value->size(), n);
            if (code != std::errc{} || end != value->data() + value->size() || n < 1 || n > 100)
                return failure("--patch-history needs a number from 1 to 100");
            patchHistory = n;
        } else if (!error.empty()) {
            // Has to come before the last branch, or `--keep` at the end of the line would be
            // called an unknown option.
            return failure(error);
        } else {
            return failure("unknown option " + std::string(argument));
        }
    }

    // Asks whether an option was given, not what it holds: `--sequence 0` makes this true.
    const bool signingOption = signKey || sequence || lifetime;
    // Worked out before `store` is moved into a result below, as its strings cannot be relied on
    // after the move.
    const bool storeGiven =
        !store.endpoint.empty() || !store.region.empty() || store.insecureEndpoint;
    // Refused here, before anything is read or sent.
    if (leavesMachineInClear(store.endpoint) && !store.insecureEndpoint)
        return failure("--endpoint " + displayName(store.endpoint) +
                       ": plain http would carry the keys' session token and every file "
                       "unencrypted beyond this machine; use https://, a loopback address "
                       "(127.0.0.1, localhost, [::1]), or --insecure-endpoint to send them "
                       "anyway");
    const bool patchOption = patchHistory || noPatches;
    if (patchHistory && noPatches)
        return failure("--patch-history and --no-patches exclude each other");
    // The modes are tried in a fixed order: prune, check, new key, publish. Each of the first
    // three returns from its branch, so with --prune and --check together the prune branch
    // answers, and refuses.
    if (prune) {
        if (!positional.empty() || version || !excludes.empty() || jobs || newKey || url ||
            signingOption || patchOption || layout)
            return failure("--prune takes a folder or an s3:// address, --keep N (and, for "
                           "s3://, --endpoint and --region) and nothing else");
        // --keep has no default, so a prune never runs on an assumed number of releases.
        // digestsToKeep treats 1 as 2.
        if (!keep)
            return failure("--prune needs --keep N");
        PruneOptions options;
        options.keep = *keep;
        if (isS3Url(*prune)) {
            auto bucket = parseS3Url(*prune);
            if (!bucket)
                return std::unexpected(std::move(bucket.error()));
            options.bucket = std::move(*bucket);
            options.store = std::move(store);
        } else {
            if (storeGiven)
                return failure("--endpoint, --region and --insecure-endpoint are for s3:// "
                               "addresses");
            options.outDir = std::filesystem::path(*prune);
        }
        return options;
    }
    // A prune has returned by now, so a --keep seen here came without it.
    if (keep)
        return failure("--keep goes with --prune");
    if (url) {
        if (!positional.empty() || version || !excludes.empty() || jobs || newKey ||
            signingOption || patchOption || layout)
            return failure("--check takes a URL (and, for s3://, --endpoint and --region) and "
                           "nothing else");
        // `store` is moved before the kind of address is known, so the test below must use
        // storeGiven and not `store`.
        CheckOptions check{std::string(*url), std::nullopt, std::move(store)};
        if (isS3Url(*url)) {
            auto bucket = parseS3Url(*url);
            if (!bucket)
                return std::unexpected(std::move(bucket.error()));
            check.bucket = std::move(*bucket);
        } else if (storeGiven) {
            return failure("--endpoint, --region and --insecure-endpoint are for s3:// "
                           "addresses");
        }
        return check;
    }
    if (newKey) {
        if (!positional.empty() || version || !excludes.empty() || signingOption || patchOption ||
            layout)
            return failure("--new-key takes a folder and nothing else");
        return NewKeyOptions{std::filesystem::path(*newKey)};
    }
    // Placed after the other modes, which refuse signing options with messages of their own. A
    // sequence or an age has no meaning without a signature to carry it.
    if ((sequence || lifetime) && !signKey)
        return failure("--sequence and --expires go with --sign");
    // Exactly a source and a destination, in that order; positional[0] and positional[1] below
    // rely on this.
    if (positional.size() != 2)
        return failure(positional.size() < 2 ? "GAME_DIR and OUT_DIR are both needed"
                                             : "too many folders given");
    if (!version)
        return failure("--version V is needed");
    PublishOptions options;
    options.gameDir = std::filesystem::path(positional[0]);
    options.version = std::string(*version);
    options.excludes = std::move(excludes);
    options.layout = layout.value_or(Layout::paths);
    if (signKey)
        options.signing = SigningOptions{std::filesystem::path(*signKey), sequence, lifetime};
    if (isS3Url(positional[1])) {
        auto bucket = parseS3Url(positional[1]);
        if (!bucket)
            return std::unexpected(std::move(bucket.error()));
        options.bucket = std::move(*bucket);
        options.store = std::move(store);
        options.jobs = jobs.value_or(options.jobs);
        // The published files of a bucket are not at hand to make patches from.
        if (patchHistory)
            return failure("--patch-history is for folder destinations: patches are made "
                           "from the files published in OUT_DIR");
        // The value --no-patches would give, so that flag is accepted for a bucket and changes
        // nothing.
        options.patchHistory = 0;
    } else {
        if (storeGiven || jobs)
            return failure("--endpoint, --region, --insecure-endpoint and --jobs are for s3:// "
                           "destinations");
        options.outDir = std::filesystem::path(positional[1]);
        // Both options together were refused above, so this order hides nothing: --no-patches
        // gives 0, `--patch-history 3` gives 3, and neither gives 1.
        options.patchHistory = noPatches ? 0 : patchHistory.value_or(1);
    }
    return options;
}

} // namespace vantorix::publish
