/*
 * Drives one web view through a chain of page loads and scripts: each old origin is opened and
 * read into text, then the new origin is opened once and the texts are written there in turn. Each
 * step starts the next from its callback: open leads to loaded, loaded to proceed, and the
 * script's result to exported or imported, until finish ends the chain. The indexes, texts and
 * flags are shared without a lock, so the chain belongs on the main thread. Failures and the time
 * limit go through finish too, which lets only the first outcome through.
 */
#include "app/save_move.hpp"

#include "app/server_port.hpp"
#include "app/web_view.hpp"
#include "platform/callback_guard.hpp"
#include "platform/glib_ptr.hpp"
#include "platform/main_thread.hpp"
#include "platform/settings.hpp"

#include <chrono>
#include <string_view>

namespace vantorix::app {

namespace {

// done and record share this pair: a change to either name would make launchers that have already
// moved their saves do it again.
constexpr const char* kGroup = "Saves";
constexpr const char* kKey = "Moved";

// How long the whole move may take before the game loads without it (to try again next time).
constexpr std::chrono::seconds kLimit{60};

// Values as IndexedDB and files hold them, in JSON: what JSON has is kept as it is, everything
// else (objects included, so that no key of theirs is taken for a tag) as {"$": kind, "v": ...}.
constexpr const char* kCodec = R"js(
const toBase64 = (bytes) => {
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000)
        text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
};
const fromBase64 = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
const encode = async (value) => {
    if (value === undefined) return { $: 'undefined' };
    if (value === null || typeof value === 'boolean' || typeof value === 'string') return value;
    if (typeof value === 'number')
        return Number.isFinite(value) && !Object.is(value, -0) ? value : { $: 'number', v: String(value) };
    if (typeof value === 'bigint') return { $: 'bigint', v: String(value) };
    if (Array.isArray(value)) return Promise.all(value.map(encode));
    if (value instanceof Date) return { $: 'date', v: value.getTime() };
    if (value instanceof ArrayBuffer) return { $: 'buffer', v: toBase64(new Uint8Array(value)) };
    if (ArrayBuffer.isView(value))
        return { $: 'view', t: value.constructor.name,
                 v: toBase64(new Uint8Array(value.buffer, value.byteOffset, value.byteLength)) };
    if (value instanceof Blob)
        return { $: 'blob', type: value.type, name: value instanceof File ? value.name : null,
                 v: toBase64(new Uint8Array(await value.arrayBuffer())) };
    if (value instanceof Map)
        return { $: 'map', v: await Promise.all([...value].map(async ([k, v]) => [await encode(k), await encode(v)])) };
    if (value instanceof Set) return { $: 'set', v: await Promise.all([...value].map(encode)) };
    if (value instanceof RegExp) return { $: 'regexp', v: value.source, f: value.flags };
    const out = {};
    for (const [k, v] of Object.entries(value)) out[k] = await encode(v);
    return { $: 'object', v: out };
};
const decode = (value) => {
    if (value === null || typeof value !== 'object') return value;
    if (Array.isArray(value)) return value.map(decode);
    switch (value.$) {
    case 'undefined': return undefined;
    case 'number': return Number(value.v);
    case 'bigint': return BigInt(value.v);
    case 'date': return new Date(value.v);
    case 'buffer': return fromBase64(value.v).buffer;
    case 'view': {
        const bytes = fromBase64(value.v);
        const View = globalThis[value.t];
        if (value.t === 'DataView') return new DataView(bytes.buffer);
        return typeof View === 'function' && View.BYTES_PER_ELEMENT
            ? new View(bytes.buffer, 0, bytes.byteLength / View.BYTES_PER_ELEMENT) : bytes;
    }
    case 'blob':
        return value.name !== null ? new File([fromBase64(value.v)], value.name, { type: value.type })
                                   : new Blob([fromBase64(value.v)], { type: value.type });
    case 'map': return new Map(value.v.map(([k, v]) => [decode(k), decode(v)]));
    case 'set': return new Set(value.v.map(decode));
    case 'regexp': return new RegExp(value.v, value.f);
    default: {
        const out = {};
        for (const [k, v] of Object.entries(value.v)) out[k] = decode(v);
        return out;
    }
    }
};
const done = (request) => new Promise((ok, no) => {
    request.onsuccess = () => ok(request.result);
    request.onerror = () => no(request.error);
});
)js";

// Everything the origin holds, as text; empty when it holds nothing.
constexpr const char* kExport = R"js(
const saves = { local: {}, databases: [], files: [] };
for (let i = 0; i < localStorage.length; ++i) {
    const key = localStorage.key(i);
    saves.local[key] = localStorage.getItem(key);
}
for (const { name } of (indexedDB.databases ? await indexedDB.databases() : [])) {
    const db = await done(indexedDB.open(name));
    const entry = { name, version: db.version, stores: [] };
    for (const storeName of db.objectStoreNames) {
        const store = db.transaction(storeName, 'readonly').objectStore(storeName);
        const indexes = [...store.indexNames].map((n) => {
            const index = store.index(n);
            return { name: n, keyPath: index.keyPath, unique: index.unique, multiEntry: index.multiEntry };
        });
        const keys = await done(store.getAllKeys());
        const values = await done(store.getAll());
        entry.stores.push({ name: storeName, keyPath: store.keyPath, autoIncrement: store.autoIncrement,
                            indexes, keys: await encode(keys), values: await encode(values) });
    }
    db.close();
    saves.databases.push(entry);
}
const walk = async (folder, prefix) => {
    for await (const [name, handle] of folder.entries()) {
        if (handle.kind === 'directory') {
            saves.files.push({ path: prefix + name, folder: true });
            await walk(handle, prefix + name + '/');
        } else {
            const file = await handle.getFile();
            saves.files.push({ path: prefix + name, v: toBase64(new Uint8Array(await file.arrayBuffer())) });
        }
    }
};
if (navigator.storage && navigator.storage.getDirectory)
    await walk(await navigator.storage.getDirectory(), '');
const empty = !Object.keys(saves.local).length && !saves.databases.length && !saves.files.length;
return empty ? '' : JSON.stringify(saves);
)js";

// Writes what kExport read (the argument `text`) without replacing anything the origin has.
constexpr const char* kImport = R"js(
const saves = JSON.parse(text);
let keys = 0, records = 0, files = 0;
for (const [key, value] of Object.entries(saves.local))
    if (localStorage.getItem(key) === null) { localStorage.setItem(key, value); ++keys; }
for (const entry of saves.databases) {
    const request = indexedDB.open(entry.name, entry.version);
    request.onupgradeneeded = () => {
        const db = request.result;
        for (const s of entry.stores) {
            const store = db.objectStoreNames.contains(s.name)
                ? request.transaction.objectStore(s.name)
                : db.createObjectStore(s.name, { keyPath: s.keyPath, autoIncrement: s.autoIncrement });
            for (const i of s.indexes)
                if (!store.indexNames.contains(i.name))
                    store.createIndex(i.name, i.keyPath, { unique: i.unique, multiEntry: i.multiEntry });
        }
    };
    let db;
    try {
        db = await done(request);
    } catch (error) {
        if (!error || error.name !== 'VersionError') throw error;
        db = await done(indexedDB.open(entry.name));
    }
    for (const s of entry.stores) {
        if (!db.objectStoreNames.contains(s.name)) continue;
        const keysOf = decode(s.keys), values = decode(s.values);
        const transaction = db.transaction(s.name, 'readwrite');
        const store = transaction.objectStore(s.name);
        for (let i = 0; i < values.length; ++i) {
            const present = await done(store.count(keysOf[i]));
            if (present) continue;
            if (store.keyPath === null) store.add(values[i], keysOf[i]); else store.add(values[i]);
            ++records;
        }
        await new Promise((ok, no) => { transaction.oncomplete = ok; transaction.onerror = () => no(transaction.error); });
    }
    db.close();
}
if (saves.files.length) {
    const root = await navigator.storage.getDirectory();
    for (const f of saves.files) {
        const parts = f.path.split('/');
        let folder = root;
        for (const part of parts.slice(0, f.folder ? parts.length : -1))
            folder = await folder.getDirectoryHandle(part, { create: true });
        if (f.folder) continue;
        const name = parts[parts.length - 1];
        try { await folder.getFileHandle(name); continue; } catch (error) {}
        const writable = await (await folder.getFileHandle(name, { create: true })).createWritable();
        await writable.write(fromBase64(f.v));
        await writable.close();
        ++files;
    }
}
return keys + ' localStorage keys, ' + records + ' IndexedDB records, ' + files + ' files';
)js";

// A script that returns nothing gives undefined, which would otherwise become the word
// "undefined"; here it becomes an empty string, as do null and a missing value.
std::string jsText(JSCValue* value) {
    if (!value || jsc_value_is_undefined(value) || jsc_value_is_null(value))
        return {};
    const platform::GCharPtr text(jsc_value_to_string(value));
    return text ? text.get() : "";
}

// Runs an async function body in the page; `done` hears its result as text, or the error.
void run(WebKitWebView* web, const std::string& body, GVariant* arguments,
         std::function<void(std::optional<std::string> result, std::string error)> done) {
    // The helpers and the script become one function body, so a script must not declare a
    // top-level const named toBase64, fromBase64, encode, decode or done: a second declaration is
    // a syntax error.
    const std::string script = std::string(kCodec) + body;
    // The C callback can carry only a pointer, so the function moves to the heap here and the
    // completion callback takes it back and deletes it.
    auto* callback =
        new std::function<void(std::optional<std::string>, std::string)>(std::move(done));
    // WebKit runs the text as the body of an async function, which is why the scripts may use
    // await and return at their top level. The entries of `arguments` become variables in it.
    webkit_web_view_call_async_javascript_function(
        web, script.c_str(), -1, arguments, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
            // Owned before anything else is done, so it is freed on the error path too.
            const std::unique_ptr<std::function<void(std::optional<std::string>, std::string)>>
                done(static_cast<std::function<void(std::optional<std::string>, std::string)>*>(
                    data));
            GError* raw = nullptr;
            auto value = platform::GObjectPtr<JSCValue>::take(
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result,
                                                                      &raw));
            // An exception must not cross the C code that calls this, so the work runs under
            // callGuarded. A failure is told by nullopt and not by an empty text, because an empty
            // text is what kExport returns for an origin that holds nothing.
            platform::callGuarded("save move", [&] {
                if (raw) {
                    const platform::GErrorPtr error(raw);
                    (*done)(std::nullopt, error->message);
                } else {
                    (*done)(jsText(value.get()), "");
                }
            });
        },
        callback);
}

} // namespace

// Anything but exactly "true" counts as not moved.
bool SaveMove::done(const std::filesystem::path& settings) {
    return platform::readSetting(settings, kGroup, kKey) == "true";
}

bool SaveMove::record(const std::filesystem::path& settings) {
    // Loaded before it is changed, so that saving keeps the other settings. If loading fails
    // nothing is written, and the move stays unrecorded.
    auto file = platform::Settings::load(settings);
    if (!file)
        return false;
    file->setBoolean(kGroup, kKey, true);
    return file->save().has_value();
}

std::vector<std::string> SaveMove::oldOrigins(const std::filesystem::path& settings) {
    std::vector<std::string> origins;
    for (const auto port : portsToTry(rememberedPort(settings)))
        origins.push_back("http://127.0.0.1:" + std::to_string(port));
    return origins;
}

// Returns before any page of the move has loaded. The pending callbacks hold weak pointers and the
// signal handlers a bare one, so the caller must keep the returned pointer until `then` is called;
// if it is dropped earlier, `then` is not called at all.
std::shared_ptr<SaveMove> SaveMove::start(WebKitWebView* web, std::uint16_t port,
                                          std::vector<std::string> from, std::string to,
                                          std::function<void(bool, std::string)> then) {
    // The constructor is private, which rules out make_shared. The callbacks are set up here and
    // not in the constructor because weak_from_this works only once a shared_ptr owns the object.
    auto move = std::shared_ptr<SaveMove>(
        new SaveMove(web, port, std::move(from), std::move(to), std::move(then)));
    move->loadFailed_ = platform::connectSignal(
        web, "load-failed",
        G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, const char* uri, GError* error,
                       gpointer self) -> gboolean {
            // Any load that fails ends the whole move, whichever page it was. A "not found" answer
            // is no such failure: its page still commits and finishes.
            platform::callGuarded("save move", [&] {
                static_cast<SaveMove*>(self)->fail(std::string(uri ? uri : "a page") +
                                                   " did not load: " + error->message);
            });
            // FALSE lets WebKit's own handling of the failure go on.
            return FALSE;
        }),
        move.get());
    move->loadChanged_ = platform::connectSignal(
        web, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
            platform::callGuarded("save move",
                                  [&] { static_cast<SaveMove*>(self)->loaded(event); });
        }),
        move.get());
    // One limit covers the routing and all origins together. The timer is not cancelled: when it
    // fires after the end, either the object is gone or finish returns at once.
    platform::postToMainAfter(kLimit, [weak = move->weak_from_this()] {
        if (const auto self = weak.lock())
            self->fail("it took longer than " + std::to_string(kLimit.count()) + " s");
    });
    // With no old origins, from_[reading_] in loaded would be out of range. Starting in the
    // writing state opens to_ instead, and proceed then ends with "nothing to move".
    if (move->from_.empty())
        move->writing_ = true;
    // The first page waits until the routing is in place, as a request sent earlier could go to an
    // old port where no server listens. The time limit may have passed by then, hence the look at
    // finishing_.
    routeThroughServer(web, port, true, [weak = move->weak_from_this()] {
        const auto self = weak.lock();
        if (self && !self->finishing_)
            self->open(self->from_.empty() ? self->to_ : self->from_.front());
    });
    return move;
}

SaveMove::SaveMove(WebKitWebView* web, std::uint16_t port, std::vector<std::string> from,
                   std::string to, std::function<void(bool, std::string)> then)
    : web_(web), port_(port), from_(std::move(from)), to_(std::move(to)), then_(std::move(then)) {}

void SaveMove::open(const std::string& origin) {
    // Cleared before the new load, so that the end of an earlier page is not taken for the end of
    // this one.
    committed_ = false;
    // A page of the origin that holds nothing: every plain-http request goes to the game
    // server meanwhile, which answers a name that is not the game's with a plain "not found".
    // (A page loaded from no server at all has no origin of its own, and no storage.)
    webkit_web_view_load_uri(web_, (origin + "/.vantorix-saves").c_str());
}

void SaveMove::loaded(WebKitLoadEvent event) {
    if (finishing_)
        return;
    // The storage read or written is that of the page on show: it must be the origin's. Other
    // loads (the blank page the view starts on) finish on their own.
    const std::string& origin = writing_ ? to_ : from_[reading_];
    const char* shown = webkit_web_view_get_uri(web_);
    if (event == WEBKIT_LOAD_COMMITTED)
        committed_ = shown && std::string_view(shown).starts_with(origin + "/");
    if (event != WEBKIT_LOAD_FINISHED || !committed_)
        return;
    // One commit starts one script. If the flag stayed set, another finished event could run the
    // script again and move the indexes on a step too far.
    committed_ = false;
    proceed();
}

// Called by loaded for a fresh page, and by imported for the next text on the same page. The
// scripts run asynchronously, so this returns at once and their callbacks advance the state.
void SaveMove::proceed() {
    const auto weak = weak_from_this();
    if (!writing_) {
        // An origin that cannot be read ends the move as failed, without trying the others: going
        // on would report a move that left saves behind.
        run(web_, kExport, nullptr, [weak](std::optional<std::string> text, std::string error) {
            // A move that ran out of time meanwhile loads nothing more.
            if (const auto self = weak.lock(); self && !self->finishing_)
                text ? self->exported(std::move(*text)) : self->fail("reading failed: " + error);
        });
        return;
    }
    // Holds when there were no old origins: written_ is 0 and so is the number of texts.
    if (written_ >= exports_.size())
        return finish(true, summary_.empty() ? "nothing to move" : summary_);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    // The key has to be `text`, the variable that kImport parses.
    g_variant_builder_add(&builder, "{sv}", "text",
                          g_variant_new_string(exports_[written_].c_str()));
    // Texts are written in the order their origins were read, and kImport keeps what is already
    // there. When two old origins hold the same key, the value from the earlier one therefore
    // wins.
    run(web_, kImport, g_variant_builder_end(&builder),
        [weak](std::optional<std::string> summary, std::string error) {
            if (const auto self = weak.lock(); self && !self->finishing_)
                summary ? self->imported(std::move(*summary))
                        : self->fail("writing failed: " + error);
        });
}

// With two origins, the first result takes reading_ from 0 to 1 and opens the second; the next
// takes it to 2, which ends the reading. An empty text is not stored, but its origin still counts
// as read.
void SaveMove::exported(std::string text) {
    if (!text.empty())
        exports_.push_back(std::move(text));
    if (++reading_ < from_.size())
        return open(from_[reading_]);
    // Set before to_ is opened, because loaded chooses the expected origin by it. From here
    // reading_ equals from_.size() and must not be used as an index.
    writing_ = true;
    if (exports_.empty())
        return finish(true, "nothing to move");
    open(to_);
}

void SaveMove::imported(std::string summary) {
    // Two texts give one line such as "3 localStorage keys, 10 IndexedDB records, 0 files; 0
    // localStorage keys, 2 IndexedDB records, 1 files".
    summary_ += (summary_.empty() ? "" : "; ") + summary;
    // The page of the new origin is still on show, so the next text needs no new load.
    if (++written_ < exports_.size())
        return proceed();
    finish(true, summary_);
}

void SaveMove::fail(const std::string& why) {
    finish(false, why);
}

// Every ending comes through here, whether success, a failed load or script, or the time limit.
// Later calls return at the flag, which keeps `then` to a single call.
void SaveMove::finish(bool moved, std::string line) {
    if (finishing_)
        return;
    finishing_ = true;
    // Stopping a load makes WebKit report it as failed, so the handlers go before stop_loading is
    // called.
    loadChanged_.disconnect();
    loadFailed_.disconnect();
    // Nothing of the move may still be loading when the game does, and the game's requests go
    // the game's way again before it loads.
    webkit_web_view_stop_loading(web_);
    // `then` waits for this callback, so that the caller can load the game from it with the
    // routing already changed back.
    routeThroughServer(web_, port_, false,
                       [weak = weak_from_this(), moved, line = std::move(line)]() mutable {
                           if (const auto self = weak.lock()) {
                               // Set first, so that ended() is already true inside `then`. The
                               // local `self` keeps the object alive even if `then` drops the
                               // caller's last pointer to it.
                               self->ended_ = true;
                               self->then_(moved, std::move(line));
                           }
                       });
}

} // namespace vantorix::app
