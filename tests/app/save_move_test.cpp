// Saves that a launcher of before made under http://127.0.0.1:PORT move, once, to the origin the
// page has now: the real launcher under Xvfb, saves made by the same WebKit in its storage
// folder, and a game page that reports what it finds.
#include "harness.hpp"
#include "nginx.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace vantorix::test {
namespace {

using namespace std::chrono_literals;

constexpr auto startLimit = 40s;

// What a game of before saved on port 47319: a slot in localStorage, a database with a store of
// out-of-line keys (a record with a date and bytes) and one with a key path and an index, and a
// file of its own.
constexpr const char* kOldSaves = R"js(
localStorage.setItem('slot', 'level 7');
const open = indexedDB.open('game', 3);
open.onupgradeneeded = () => {
    const db = open.result;
    db.createObjectStore('saves');
    db.createObjectStore('items', { keyPath: 'id', autoIncrement: true }).createIndex('byName', 'name', { unique: true });
};
const db = await new Promise((ok, no) => { open.onsuccess = () => ok(open.result); open.onerror = () => no(open.error); });
const tx = db.transaction(['saves', 'items'], 'readwrite');
tx.objectStore('saves').put({ level: 7, when: new Date(86400000), bytes: new Uint8Array([1, 2, 3]) }, 'slot1');
tx.objectStore('items').add({ name: 'sword' });
await new Promise((ok, no) => { tx.oncomplete = ok; tx.onerror = () => no(tx.error); });
db.close();
const folder = await (await navigator.storage.getDirectory()).getDirectoryHandle('saves', { create: true });
const writable = await (await folder.getFileHandle('slot1.bin', { create: true })).createWritable();
await writable.write(new Uint8Array([9, 8, 7]));
await writable.close();
return true;
)js";

// The game of now: reports, through a request to REPORT, what it finds of every kind of save.
Files game(const std::string& report) {
    return {{"index.html",
             "<!doctype html>\n<html><head><meta charset=\"utf-8\"><style>html, body { margin: 0; "
             "height: 100%; background: rgb(60, 160, 90); }</style></head>\n<body><script>\n"
             "(async () => {\n"
             "  const found = [];\n"
             "  const guard = async (what, f) => { try { found.push(what + '=' + await f()); }\n"
             "    catch (e) { found.push(what + '!' + e); } };\n"
             "  await guard('origin', () => location.origin);\n"
             "  await guard('slot', () => localStorage.getItem('slot'));\n"
             "  await guard('fallback', () => localStorage.getItem('fallback'));\n"
             "  const done = (r) => new Promise((ok, no) => { r.onsuccess = () => ok(r.result);\n"
             "    r.onerror = () => no(r.error); });\n"
             "  await guard('idb', async () => {\n"
             "    const db = await done(indexedDB.open('game'));\n"
             "    const tx = db.transaction(['saves', 'items']);\n"
             "    const save = await done(tx.objectStore('saves').get('slot1'));\n"
             "    const item = await done(tx.objectStore('items').index('byName').get('sword'));\n"
             "    return [db.version, save.level, save.when.getTime(), [...save.bytes].join('-'),\n"
             "            save.bytes.constructor.name, item.id, item.name].join(',');\n"
             "  });\n"
             "  await guard('file', async () => {\n"
             "    const folder = await (await navigator.storage.getDirectory())\n"
             "      .getDirectoryHandle('saves');\n"
             "    const file = await (await folder.getFileHandle('slot1.bin')).getFile();\n"
             "    return [...new Uint8Array(await file.arrayBuffer())].join('-');\n"
             "  });\n"
             "  fetch('" +
                 report +
                 "/report?' + encodeURIComponent(found.join(';')),\n"
                 "        { mode: 'no-cors' });\n"
                 "})();\n"
                 "</script></body></html>\n"}};
}

int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(SaveMove, SavesOfThePortBoundOriginsMoveOnceToTheGamesOwn) {
    Xvfb x;
    Nginx nginx;
    Install install(game(nginx.origin()));
    const auto storage = install.data() / "web";
    // The earlier launcher served on 47319, and once on a fallback port kept in the settings.
    ASSERT_EQ(runProgram({"env", x.environment(), VANTORIX_OLD_SAVES, storage.string(),
                          "http://127.0.0.1:47319", kOldSaves, nginx.origin()}),
              0);
    ASSERT_EQ(
        runProgram({"env", x.environment(), VANTORIX_OLD_SAVES, storage.string(),
                    "http://127.0.0.1:50123",
                    "localStorage.setItem('fallback', 'kept'); return true;", nginx.origin()}),
        0);
    std::filesystem::create_directories(install.settings().parent_path());
    std::ofstream(install.settings()) << "[Defaults]\nFallbackPort=50123\n";

    std::string logs;
    for (std::size_t launch = 0; launch < 2; ++launch) {
        SCOPED_TRACE(launch == 0 ? "the first launch" : "the second launch");
        Launcher launcher(x, install, std::nullopt, "launch" + std::to_string(launch));
        const auto found = pageReport(nginx.accessLog(), launch, startLimit);
        ASSERT_TRUE(found) << launcher.log();
        EXPECT_EQ(*found, "origin=http://game.localhost;slot=level 7;fallback=kept;"
                          "idb=3,7,86400000,1-2-3,Uint8Array,1,sword;file=9-8-7")
            << launcher.log();
        logs += launcher.log();
    }
    EXPECT_EQ(countOf(logs, "[saves] moved to http://game.localhost"), 1) << logs;
    EXPECT_NE(readFile(install.settings()).find("Moved=true"), std::string::npos);
}

} // namespace
} // namespace vantorix::test
