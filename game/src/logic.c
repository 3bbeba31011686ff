/* The rules of the sample game, compiled to WebAssembly: the random stream,
 * the falling orbs and shards, collisions, combo scoring, lives and the wave
 * schedule read from the level pack. The page feeds in input and elapsed time
 * and draws whatever this module leaves in its memory; it never decides an
 * outcome itself, so the rules live in one place.
 *
 * Built with clang --target=wasm32 -nostdlib: there is no libc, so the few
 * helpers it would give us are written out here. */

#define EXPORT(name) __attribute__((export_name(name)))

typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;

enum { FIELD_W = 960, FIELD_H = 540, HUD_H = 48 };
enum { KIND_FREE = 0, KIND_ORB = 1, KIND_SHARD = 2 };
enum { EV_COLLECT = 1, EV_HIT = 2, EV_WAVE = 3, EV_OVER = 4, EV_MISS = 5 };
enum { STATE_IDLE = 0, STATE_PLAYING = 1, STATE_OVER = 2 };
enum { MAX_ENTITIES = 160, MAX_EVENTS = 32, MAX_WAVES = 32, MAX_COMBO = 9 };
enum { PACK_CAPACITY = 16384, PACK_HEADER = 12, WAVE_RECORD = 24 };
enum { PATTERN_RANDOM = 0, PATTERN_LANES = 1, PATTERN_SWEEP = 2, PATTERN_AIMED = 3 };

/* Pack errors, returned negated by load_pack so the page can say which. */
enum { PACK_TOO_SMALL = 1, PACK_BAD_MAGIC, PACK_BAD_VERSION, PACK_BAD_COUNT,
       PACK_TRUNCATED, PACK_BAD_CHECKSUM, PACK_BAD_WAVE };

/* Shared with the page: it reads these through typed-array views, so the
 * layout is fixed at eight 32-bit words per entity and four per event. */
typedef struct {
    float x, y, vx, vy, r, angle, spin;
    u32 kind;
} Entity;

typedef struct {
    u32 kind;
    float x, y;
    u32 value;
} Event;

typedef struct {
    float duration, orbEvery, shardEvery; /* ms */
    float speedMin, speedMax, sway;       /* px/s */
    u32 pattern, orbValue, tint, bonus;
} Wave;

static u8 pack[PACK_CAPACITY];
static Wave waves[MAX_WAVES];
static u32 waveCount;

static Entity entities[MAX_ENTITIES];
static Event events[MAX_EVENTS];
static u32 eventCount;

/* Tuning, set by the page from its config file. */
static u32 startLives = 3;
static float playerSpeed = 420.0f, playerRadius = 15.0f;
static float invulnTime = 1400.0f, comboWindow = 1600.0f;

static u32 rngState = 0x9E3779B9u;
static u32 state, demo;
static u32 score, lives, combo, bestCombo, orbsCaught;
static u32 waveIndex, waveLoop;
static float waveLeft, waveElapsed, orbTimer, shardTimer;
static float sinceCollect, invuln;
static float px, py, pvx;
static float keyX, keyY, pointerX, pointerY;
static u32 pointerActive;

/* clang may lower struct copies and clearing loops to these calls. */
void* memset(void* dst, int value, unsigned long n) {
    u8* d = dst;
    while (n--)
        *d++ = (u8)value;
    return dst;
}

void* memcpy(void* dst, const void* src, unsigned long n) {
    u8* d = dst;
    const u8* s = src;
    while (n--)
        *d++ = *s++;
    return dst;
}

static float clampf(float v, float lo, float hi) { return v < lo ? lo : v > hi ? hi : v; }

/* xorshift32: small, fast and plenty for spawn positions. */
static u32 nextRandom(void) {
    u32 x = rngState;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return rngState = x;
}

static float randomUnit(void) { return (float)(nextRandom() >> 8) * (1.0f / 16777216.0f); }

static float randomRange(float lo, float hi) { return lo + (hi - lo) * randomUnit(); }

static u32 crc32(const u8* p, u32 n) {
    u32 c = 0xFFFFFFFFu;
    while (n--) {
        c ^= *p++;
        for (int k = 0; k < 8; k++)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

static u32 read16(const u8* p) { return (u32)p[0] | (u32)p[1] << 8; }

static u32 read32(const u8* p) { return read16(p) | read16(p + 2) << 16; }

EXPORT("pack_buffer") u8* packBuffer(void) { return pack; }

EXPORT("pack_capacity") u32 packCapacity(void) { return PACK_CAPACITY; }

/* Validates the pack the page copied into pack_buffer and takes its waves.
 * Returns the wave count, or a negated PACK_* error; on error the previous
 * schedule stays in force. */
EXPORT("load_pack") int loadPack(u32 length) {
    if (length < PACK_HEADER || length > PACK_CAPACITY)
        return -PACK_TOO_SMALL;
    if (pack[0] != 'V' || pack[1] != 'X' || pack[2] != 'P' || pack[3] != 'K')
        return -PACK_BAD_MAGIC;
    if (read16(pack + 4) != 1)
        return -PACK_BAD_VERSION;
    u32 count = read16(pack + 6);
    if (count == 0 || count > MAX_WAVES)
        return -PACK_BAD_COUNT;
    u32 tableStart = PACK_HEADER + count * WAVE_RECORD;
    if (tableStart > length)
        return -PACK_TRUNCATED;
    if (crc32(pack + PACK_HEADER, length - PACK_HEADER) != read32(pack + 8))
        return -PACK_BAD_CHECKSUM;

    Wave parsed[MAX_WAVES];
    for (u32 i = 0; i < count; i++) {
        const u8* r = pack + PACK_HEADER + i * WAVE_RECORD;
        Wave* w = &parsed[i];
        w->duration = (float)read16(r) * 100.0f;
        w->orbEvery = (float)read16(r + 2);
        w->shardEvery = (float)read16(r + 4);
        w->speedMin = (float)read16(r + 6);
        w->speedMax = (float)read16(r + 8);
        w->sway = (float)r[10];
        w->pattern = r[11];
        w->orbValue = r[12];
        w->tint = r[13];
        u32 nameEnd = tableStart + read16(r + 14) + r[16];
        w->bonus = read32(r + 18);
        if (w->duration < 1000.0f || w->orbEvery < 100.0f || w->shardEvery < 100.0f ||
            w->speedMin < 20.0f || w->speedMin > w->speedMax || w->pattern > PATTERN_AIMED ||
            w->orbValue == 0 || nameEnd > length)
            return -PACK_BAD_WAVE;
    }
    for (u32 i = 0; i < count; i++)
        waves[i] = parsed[i];
    waveCount = count;
    return (int)count;
}

EXPORT("configure")
void configure(u32 lives_, float speed, float radius, float invulnMs, float comboMs) {
    startLives = lives_ ? lives_ : 1;
    playerSpeed = clampf(speed, 60.0f, 2000.0f);
    playerRadius = clampf(radius, 4.0f, 60.0f);
    invulnTime = clampf(invulnMs, 0.0f, 10000.0f);
    comboWindow = clampf(comboMs, 0.0f, 10000.0f);
}

static const Wave* currentWave(void) { return &waves[waveIndex]; }

/* Each pass through the whole schedule speeds the fall up a little more. */
static float loopFactor(void) { return 1.0f + 0.18f * (float)waveLoop; }

static void startWave(void) {
    const Wave* w = currentWave();
    waveLeft = w->duration;
    waveElapsed = 0.0f;
    orbTimer = 300.0f;
    /* A short breather before the first shard of every wave. */
    shardTimer = w->shardEvery + 900.0f;
}

static void pushEvent(u32 kind, float x, float y, u32 value) {
    if (eventCount == MAX_EVENTS)
        return;
    events[eventCount++] = (Event){kind, x, y, value};
}

/* Mode 1 is the title screen's attract run: nothing is lost there. */
EXPORT("game_reset") int gameReset(u32 seed, u32 demoMode) {
    if (waveCount == 0)
        return 0;
    rngState = seed ? seed : 0x9E3779B9u;
    demo = demoMode;
    for (u32 i = 0; i < MAX_ENTITIES; i++)
        entities[i].kind = KIND_FREE;
    eventCount = 0;
    score = combo = bestCombo = orbsCaught = 0;
    lives = startLives;
    waveIndex = waveLoop = 0;
    sinceCollect = 1e9f;
    invuln = 0.0f;
    px = FIELD_W / 2.0f;
    py = FIELD_H - 70.0f;
    pvx = 0.0f;
    keyX = keyY = 0.0f;
    pointerActive = 0;
    state = STATE_PLAYING;
    startWave();
    return 1;
}

EXPORT("set_keys") void setKeys(float x, float y) {
    keyX = clampf(x, -1.0f, 1.0f);
    keyY = clampf(y, -1.0f, 1.0f);
    if (keyX != 0.0f || keyY != 0.0f)
        pointerActive = 0;
}

EXPORT("set_pointer") void setPointer(float x, float y, u32 active) {
    pointerX = x;
    pointerY = y;
    pointerActive = active;
}

static void movePlayer(float dt) {
    float oldX = px;
    float step = playerSpeed * dt;
    if (pointerActive) {
        /* Chase the pointer at the ship's top speed rather than teleporting,
         * so mouse play cannot skip over shards. */
        float dx = pointerX - px, dy = pointerY - py;
        float dist = __builtin_sqrtf(dx * dx + dy * dy);
        if (dist <= step) {
            px = pointerX;
            py = pointerY;
        } else {
            px += dx / dist * step;
            py += dy / dist * step;
        }
    } else {
        float len = __builtin_sqrtf(keyX * keyX + keyY * keyY);
        if (len > 0.0f) {
            float scale = len > 1.0f ? step / len : step;
            px += keyX * scale;
            py += keyY * scale;
        }
    }
    px = clampf(px, playerRadius, FIELD_W - playerRadius);
    py = clampf(py, HUD_H + playerRadius, FIELD_H - playerRadius);
    pvx = dt > 0.0f ? (px - oldX) / dt : 0.0f;
}

static Entity* freeSlot(void) {
    for (u32 i = 0; i < MAX_ENTITIES; i++)
        if (entities[i].kind == KIND_FREE)
            return &entities[i];
    return 0;
}

/* A triangle wave in [0, 1] for the sweeping pattern; no libm here. */
static float triangle(float t) {
    float f = t - (float)(int)t;
    return f < 0.5f ? f * 2.0f : 2.0f - f * 2.0f;
}

static float shardX(const Wave* w) {
    switch (w->pattern) {
    case PATTERN_LANES:
        return 60.0f + 120.0f * (float)(nextRandom() % 8u);
    case PATTERN_SWEEP:
        return 40.0f + (FIELD_W - 80.0f) * triangle(waveElapsed / 2600.0f) + randomRange(-25.0f, 25.0f);
    case PATTERN_AIMED:
        return clampf(px + randomRange(-110.0f, 110.0f), 24.0f, FIELD_W - 24.0f);
    default:
        return randomRange(24.0f, FIELD_W - 24.0f);
    }
}

static void spawn(u32 kind) {
    Entity* e = freeSlot();
    if (!e)
        return;
    const Wave* w = currentWave();
    float speed = randomRange(w->speedMin, w->speedMax) * loopFactor();
    e->kind = kind;
    if (kind == KIND_ORB) {
        e->r = 12.0f;
        e->x = randomRange(30.0f, FIELD_W - 30.0f);
        e->vy = speed * 0.85f;
        e->spin = 0.0f;
    } else {
        e->r = randomRange(12.0f, 19.0f);
        e->x = shardX(w);
        e->vy = speed;
        e->spin = randomRange(-3.0f, 3.0f);
    }
    e->y = HUD_H - e->r * 2.0f;
    e->vx = randomRange(-w->sway, w->sway);
    e->angle = randomRange(0.0f, 6.2831853f);
}

static void collect(Entity* e) {
    /* Catches in quick succession build the multiplier; a gap, a miss or a
     * hit starts it over. */
    if (combo > 0 && sinceCollect <= comboWindow)
        combo = combo < MAX_COMBO ? combo + 1 : MAX_COMBO;
    else
        combo = 1;
    if (combo > bestCombo)
        bestCombo = combo;
    sinceCollect = 0.0f;
    u32 points = currentWave()->orbValue * combo;
    score += points;
    orbsCaught++;
    pushEvent(EV_COLLECT, e->x, e->y, points);
    e->kind = KIND_FREE;
}

static void hit(Entity* e) {
    pushEvent(EV_HIT, e->x, e->y, 0);
    e->kind = KIND_FREE;
    combo = 0;
    invuln = invulnTime;
    if (demo)
        return;
    if (lives > 0)
        lives--;
    if (lives == 0) {
        state = STATE_OVER;
        pushEvent(EV_OVER, px, py, score);
    }
}

static void advanceWave(void) {
    const Wave* w = currentWave();
    u32 bonus = w->bonus * (waveLoop + 1);
    score += bonus;
    if (++waveIndex == waveCount) {
        waveIndex = 0;
        waveLoop++;
    }
    pushEvent(EV_WAVE, FIELD_W / 2.0f, FIELD_H / 2.0f, bonus);
    startWave();
}

/* Advances the world by ms milliseconds; returns how many events it left in
 * event_buffer for the page to turn into sound and particles. */
EXPORT("game_step") u32 gameStep(float ms) {
    eventCount = 0;
    if (state != STATE_PLAYING || !(ms > 0.0f))
        return 0;
    /* A long stall (a background tab) must not fling things through the ship. */
    ms = clampf(ms, 0.0f, 50.0f);
    float dt = ms / 1000.0f;
    const Wave* w = currentWave();

    waveElapsed += ms;
    waveLeft -= ms;
    sinceCollect += ms;
    invuln = invuln > ms ? invuln - ms : 0.0f;
    movePlayer(dt);

    for (orbTimer -= ms; orbTimer <= 0.0f; orbTimer += w->orbEvery * randomRange(0.7f, 1.3f))
        spawn(KIND_ORB);
    for (shardTimer -= ms; shardTimer <= 0.0f;
         shardTimer += w->shardEvery * randomRange(0.75f, 1.25f) / loopFactor())
        spawn(KIND_SHARD);

    for (u32 i = 0; i < MAX_ENTITIES && state == STATE_PLAYING; i++) {
        Entity* e = &entities[i];
        if (e->kind == KIND_FREE)
            continue;
        e->x += e->vx * dt;
        e->y += e->vy * dt;
        e->angle += e->spin * dt;
        if ((e->x < e->r && e->vx < 0.0f) || (e->x > FIELD_W - e->r && e->vx > 0.0f))
            e->vx = -e->vx;
        if (e->y - e->r > FIELD_H) {
            if (e->kind == KIND_ORB) {
                combo = 0;
                pushEvent(EV_MISS, e->x, FIELD_H, 0);
            }
            e->kind = KIND_FREE;
            continue;
        }
        float dx = e->x - px, dy = e->y - py;
        float reach = e->r + playerRadius;
        if (e->kind == KIND_SHARD)
            reach *= 0.8f; /* forgiving: the glow is not the hull */
        if (dx * dx + dy * dy > reach * reach)
            continue;
        if (e->kind == KIND_ORB)
            collect(e);
        else if (invuln <= 0.0f)
            hit(e);
    }

    if (state == STATE_PLAYING && waveLeft <= 0.0f)
        advanceWave();
    return eventCount;
}

EXPORT("entity_buffer") Entity* entityBuffer(void) { return entities; }
EXPORT("entity_capacity") u32 entityCapacity(void) { return MAX_ENTITIES; }
EXPORT("event_buffer") Event* eventBuffer(void) { return events; }

EXPORT("state") u32 gameState(void) { return state; }
EXPORT("score") u32 gameScore(void) { return score; }
EXPORT("lives") u32 gameLives(void) { return lives; }
EXPORT("combo") u32 gameCombo(void) { return combo; }
EXPORT("best_combo") u32 gameBestCombo(void) { return bestCombo; }
EXPORT("orbs_caught") u32 gameOrbsCaught(void) { return orbsCaught; }
EXPORT("wave_index") u32 gameWaveIndex(void) { return waveIndex; }
EXPORT("wave_loop") u32 gameWaveLoop(void) { return waveLoop; }
EXPORT("wave_tint") u32 gameWaveTint(void) { return currentWave()->tint; }
EXPORT("wave_progress") float gameWaveProgress(void) {
    return clampf(1.0f - waveLeft / currentWave()->duration, 0.0f, 1.0f);
}
EXPORT("combo_left") float gameComboLeft(void) {
    return combo ? clampf(1.0f - sinceCollect / comboWindow, 0.0f, 1.0f) : 0.0f;
}
EXPORT("invulnerable") float gameInvulnerable(void) { return invuln; }
EXPORT("player_x") float playerX(void) { return px; }
EXPORT("player_y") float playerY(void) { return py; }
EXPORT("player_vx") float playerVx(void) { return pvx; }
EXPORT("field_width") u32 fieldWidth(void) { return FIELD_W; }
EXPORT("field_height") u32 fieldHeight(void) { return FIELD_H; }
