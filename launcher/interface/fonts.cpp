/*
 * Makes the glyph atlases the interface draws from, and measures, cuts, wraps and draws text with
 * them. loadFonts bakes a first, small atlas before it returns. Measuring and drawing then call
 * requireGlyphs, which notes the characters the atlas lacks, and rebuildFontsIfNeeded bakes a
 * fuller one on a worker thread and, in a later call, swaps it in. Until then a missing character
 * takes up space but shows nothing. Fonts exist just at the baked sizes, so text is measured and
 * drawn at the nearest of these.
 */
#include "launcher/interface/fonts.h"

#include <array>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <imgui_internal.h>

#include "launcher/engine/app_language.h"
#include "launcher/engine/l10n.h"

namespace Launcher::Interface {

namespace {

// One typeface with the sizes it is baked at. cjk merges the Chinese font into it, and
// commonChinese picks the larger of the two range sets from buildRanges.
struct FaceSizes {
    FontFace face;
    const char* file;
    std::vector<float> sizes;
    // Chinese glyphs beyond the launcher's own texts: faces that show paths and other outside
    // text.
    bool commonChinese;
    bool cjk;
};

const std::array<FaceSizes, 5>& faces() {
    static const std::array<FaceSizes, 5> list{{
        {FontFace::sans, "DejaVuSans.ttf", {10.5f, 11, 11.5f, 12, 12.5f, 13}, true, true},
        {FontFace::sansBold, "DejaVuSans-Bold.ttf", {10.5f, 11, 12, 13, 14, 15, 16}, false, true},
        {FontFace::mono, "DejaVuSansMono.ttf", {10, 11, 11.5f, 12}, true, true},
        {FontFace::monoBold, "DejaVuSansMono-Bold.ttf", {12}, false, false},
        {FontFace::serifBold, "DejaVuSerif-Bold.ttf", {11}, false, false},
    }};
    return list;
}

struct Baked {
    FontFace face;
    float size;
    ImFont* font;
};

// An atlas with the glyph ranges its fonts were made from (they stay alive with it) and its
// fonts by face and size.
struct Bake {
    // Not freed with the Bake: install hands it to ImGuiIO, and joinWorker deletes one that was
    // not installed.
    ImFontAtlas* atlas = nullptr;
    ImVector<ImWchar> tableRanges;
    ImVector<ImWchar> commonRanges;
    std::vector<Baked> fonts;
};

// What a bake is made from.
struct BakeInput {
    bool complete = false;
    std::set<ImWchar> extra;
};

// The worker touches next, nextDone and bakedHook alone. worker stays joinable from the start of a
// bake until its result is taken or dropped, which is how a bake under way is told.
struct AtlasState {
    bool ready = false; // the DejaVu fonts were found
    bool complete = false; // the common Chinese glyphs are wanted
    bool dirty = false; // something was asked for since the last bake began
    // Characters of outside texts beyond the ranges, and every one already asked for (a
    // character no font has is asked for once).
    std::set<ImWchar> extra;
    // The bake in use; its atlas is the interface's.
    std::unique_ptr<Bake> installed;
    // A bake made on a worker while the window goes on drawing with the installed one.
    std::unique_ptr<Bake> next;
    std::thread worker;
    std::atomic<bool> nextDone{false};
    std::function<void()> bakedHook;
};

AtlasState& state() {
    static AtlasState atlas;
    return atlas;
}

void buildRanges(Bake& bake, const BakeInput& input) {
    ImFontAtlas& atlas = *bake.atlas;
    ImFontGlyphRangesBuilder table;
    table.AddRanges(atlas.GetGlyphRangesDefault());
    for (const L10n::Row& row : L10n::table()) {
        for (std::string_view text : {row.en, row.zhHans, row.zhHant}) {
            // AddText without an end pointer needs a terminating null, which a string_view doesn't
            // promise.
            const std::string copy{text};
            table.AddText(copy.c_str());
        }
    }
    for (const AppLanguage language : allCases<AppLanguage>()) {
        const std::string name{displayName(language)};
        table.AddText(name.c_str());
    }
    // Among these are the ellipsis that the truncating functions add and the em dash that the
    // add-on table shows for an empty cell.
    table.AddText("…·–—“”「」（）：，。？！");
    for (const ImWchar c : input.extra) {
        table.AddChar(c);
    }
    table.BuildRanges(&bake.tableRanges);

    ImFontGlyphRangesBuilder common;
    common.AddRanges(bake.tableRanges.Data);
    if (input.complete) {
        common.AddRanges(atlas.GetGlyphRangesChineseSimplifiedCommon());
    }
    common.BuildRanges(&bake.commonRanges);
}

// Makes the atlas of every face at every size; touches no state, so it runs on any thread.
// Null when the DejaVu fonts are missing.
// A glyph not baked yet is drawn as nothing, not as a replacement mark, until the bake that
// brings it is in place: the fallback becomes a copy of the mark (its width kept) with no
// pixels, under a control character no text draws.
void hideFallback(ImFont& font) {
    constexpr ImWchar hidden = 0x01;
    if (font.FallbackGlyph == nullptr || font.FindGlyphNoFallback(hidden) != nullptr) {
        return;
    }
    // Copied by value, because push_back may move the storage FallbackGlyph points into.
    // BuildLookupTable then finds the fallback again under its new character.
    ImFontGlyph blank = *font.FallbackGlyph;
    blank.Codepoint = hidden;
    blank.Visible = 0;
    font.Glyphs.push_back(blank);
    font.FallbackChar = hidden;
    font.BuildLookupTable();
}

std::unique_ptr<Bake> bake(const BakeInput& input) {
    namespace fs = std::filesystem;
    const fs::path folder = LAUNCHER_FONT_DIR;
    const fs::path cjk = LAUNCHER_CJK_FONT;
    std::error_code ec;
    // The files are checked before the atlas is made, so an early return leaves nothing to free.
    for (const FaceSizes& face : faces()) {
        if (!fs::is_regular_file(folder / face.file, ec)) {
            return nullptr;
        }
    }
    const bool haveCjk = fs::is_regular_file(cjk, ec);
    auto made = std::make_unique<Bake>();
    made->atlas = IM_NEW(ImFontAtlas)();
    buildRanges(*made, input);
    made->atlas->TexDesiredWidth = 4096;
    for (const FaceSizes& face : faces()) {
        const ImWchar* ranges =
            face.commonChinese ? made->commonRanges.Data : made->tableRanges.Data;
        for (const float size : face.sizes) {
            ImFontConfig config;
            config.OversampleH = 2;
            ImFont* font = made->atlas->AddFontFromFileTTF((folder / face.file).c_str(), size,
                                                           &config, ranges);
            if (haveCjk && face.cjk) {
                // Merging adds to the font added last, so this must follow directly on the DejaVu
                // call. Characters both fonts have keep the DejaVu shape, and the lower
                // oversampling saves texture room for the many Chinese glyphs.
                ImFontConfig merge;
                merge.MergeMode = true;
                merge.OversampleH = 1;
                made->atlas->AddFontFromFileTTF(cjk.c_str(), size, &merge, ranges);
            }
            made->fonts.push_back({face.face, size, font});
        }
    }
    made->atlas->Build();
    // The glyphs exist once Build has run, so the fallback can't be replaced earlier.
    for (const Baked& baked : made->fonts) {
        hideFallback(*baked.font);
    }
    return made;
}

// Puts a bake in the interface's place; the atlas it replaces goes.
void install(ImGuiIO& io, std::unique_ptr<Bake> made) {
    // The old atlas goes while the ranges its fonts point to still exist; the assignment to
    // installed then frees those. FontDefault comes last because font looks in installed.
    IM_DELETE(io.Fonts);
    io.Fonts = made->atlas;
    state().installed = std::move(made);
    io.FontDefault = font(FontFace::sans, 13);
}

// Waits for a bake under way and drops it.
void joinWorker() {
    // Joined before next is looked at, since a running worker may still write it.
    if (state().worker.joinable()) {
        state().worker.join();
    }
    if (state().next) {
        IM_DELETE(state().next->atlas);
        state().next.reset();
    }
    state().nextDone = false;
}

} // namespace

// The hook runs on the worker thread. It must not call stopFonts or loadFonts, whose join would
// wait for the very thread they run on.
void setFontsBakedHook(std::function<void()> hook) {
    state().bakedHook = std::move(hook);
}

// Has to be called before the program's statics are destroyed: a thread destroyed while joinable
// ends the process through std::terminate.
void stopFonts() {
    joinWorker();
}

bool loadFonts(ImGuiIO& io) {
    joinWorker();
    state().ready = false;
    state().complete = false;
    state().dirty = false;
    state().extra.clear();
    state().installed.reset();
    // The empty input leaves out the common Chinese glyphs, which completeFonts asks for later.
    std::unique_ptr<Bake> first = bake({});
    if (!first) {
        // ready stays false, so requireGlyphs and rebuildFontsIfNeeded do nothing, and font
        // returns ImGui's current font.
        io.Fonts->AddFontDefault();
        return false;
    }
    install(io, std::move(first));
    state().ready = true;
    return true;
}

// Just leaves a request; the bake starts in a later rebuildFontsIfNeeded.
void completeFonts() {
    if (!state().complete) {
        state().complete = true;
        state().dirty = true;
    }
}

// After a failed loadFonts nothing is pending, so this turns true as soon as completeFonts has
// been called.
bool fontsComplete() {
    return state().complete && !glyphsPending();
}

void requireGlyphs(std::string_view text) {
    if (!state().ready) {
        return;
    }
    const char* at = text.data();
    const char* const end = at + text.size();
    ImFont* sans = nullptr;
    while (at < end) {
        if (static_cast<unsigned char>(*at) < 0x80) {
            ++at;
            continue;
        }
        unsigned int c = 0;
        at += ImTextCharFromUtf8(&c, at, end);
        // A code point above the maximum doesn't fit ImWchar, and the cast would turn it into
        // another character.
        if (c == 0 || c > IM_UNICODE_CODEPOINT_MAX || state().extra.contains(static_cast<ImWchar>(c))) {
            continue;
        }
        if (sans == nullptr) {
            sans = font(FontFace::sans, 13);
        }
        if (sans->FindGlyphNoFallback(static_cast<ImWchar>(c)) == nullptr) {
            state().extra.insert(static_cast<ImWchar>(c));
            state().dirty = true;
        }
    }
}

// A worker that has finished still counts as pending, since its atlas isn't in use until
// installed.
bool glyphsPending() {
    return state().ready && (state().dirty || state().worker.joinable());
}

// Call it between frames: installing deletes the atlas that the last frame's draw lists and font
// pointers refer to. True means the atlas is new, so its texture has to be uploaded again.
bool rebuildFontsIfNeeded(ImGuiIO& io) {
    AtlasState& atlas = state();
    if (!atlas.ready) {
        return false;
    }
    bool installed = false;
    if (atlas.worker.joinable() && atlas.nextDone.load(std::memory_order_acquire)) {
        atlas.worker.join();
        atlas.nextDone = false;
        // A null result, from font files gone since the first bake, leaves the old atlas in use.
        if (atlas.next) {
            install(io, std::move(atlas.next));
            installed = true;
        }
    }
    // Characters asked for during a bake set dirty again, so another bake can start right after
    // the first is installed. The worker gets its own copy of the whole extra set, which
    // requireGlyphs may go on changing.
    if (!atlas.worker.joinable() && atlas.dirty) {
        atlas.dirty = false;
        atlas.worker = std::thread{[input = BakeInput{atlas.complete, atlas.extra}] {
            state().next = bake(input);
            state().nextDone.store(true, std::memory_order_release);
            if (state().bakedHook) {
                state().bakedHook();
            }
        }};
    }
    return installed;
}


// Picks the face's baked font nearest in size. On a tie the one listed first wins: sansBold at
// 11.5 lies 0.5 from both 11 and 12 and gets 11.
ImFont* font(FontFace face, float size) {
    ImFont* best = nullptr;
    float distance = 1e9f;
    if (!state().installed) {
        return ImGui::GetFont();
    }
    for (const Baked& entry : state().installed->fonts) {
        if (entry.face != face) {
            continue;
        }
        const float d = std::fabs(entry.size - size);
        if (d < distance) {
            distance = d;
            best = entry.font;
        }
    }
    return best != nullptr ? best : ImGui::GetFont();
}

ImVec2 textSize(FontFace face, float size, std::string_view text, float wrapWidth) {
    requireGlyphs(text);
    ImFont* f = font(face, size);
    // Measured at the font's own size, not the size asked for, so the result agrees with what
    // drawText draws.
    return f->CalcTextSizeA(f->FontSize, 1e9f, wrapWidth, text.data(),
                            text.data() + text.size());
}

void drawText(ImDrawList* list, FontFace face, float size, ImVec2 pos, ImU32 color,
              std::string_view text, float wrapWidth) {
    requireGlyphs(text);
    ImFont* f = font(face, size);
    list->AddText(f, f->FontSize, pos, color, text.data(), text.data() + text.size(), wrapWidth);
}

float drawTextCentered(ImDrawList* list, FontFace face, float size, float x, float y, float width,
                       ImU32 color, std::string_view text) {
    requireGlyphs(text);
    ImFont* f = font(face, size);
    const char* begin = text.data();
    const char* const end = begin + text.size();
    float top = y;
    while (begin < end) {
        const char* lineEnd = f->CalcWordWrapPositionA(1, begin, end, width);
        if (lineEnd == begin) {
            ++lineEnd; // a glyph wider than the box still takes a line
        }
        // Spaces at the break are left out of the width, as they would push the line off centre.
        const char* shownEnd = lineEnd;
        while (shownEnd > begin && (shownEnd[-1] == ' ' || shownEnd[-1] == '\n')) {
            --shownEnd;
        }
        const float w = f->CalcTextSizeA(f->FontSize, 1e9f, 0, begin, shownEnd).x;
        list->AddText(f, f->FontSize, ImVec2{std::floor(x + (width - w) / 2), top}, color, begin,
                      shownEnd);
        top += f->FontSize;
        begin = lineEnd;
        while (begin < end && (*begin == ' ' || *begin == '\n')) {
            ++begin;
        }
    }
    // The height used, one font size per line; 0 for empty text.
    return top - y;
}

float lineHeight(FontFace face, float size) {
    return font(face, size)->FontSize;
}

namespace {

// The byte offsets at which UTF-8 characters start, and the end.
std::vector<std::size_t> characterStarts(std::string_view text) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Continuation bytes have the form 10xxxxxx, so the others start a character. The text aé
        // is the bytes 61 C3 A9 and gives 0, 1 and the end, 3.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            starts.push_back(i);
        }
    }
    starts.push_back(text.size());
    return starts;
}

} // namespace

std::string truncatedEnd(FontFace face, float size, std::string_view text, float width) {
    if (textSize(face, size, text).x <= width) {
        return std::string{text};
    }
    const std::vector<std::size_t> starts = characterStarts(text);
    // Tries one character fewer each time: for abcd first abc…, then ab…, a… and at last the
    // ellipsis alone, which is returned even if it is too wide.
    for (std::size_t keep = starts.size() - 1; keep-- > 0;) {
        std::string candidate = std::string{text.substr(0, starts[keep])} + "…";
        if (textSize(face, size, candidate).x <= width || keep == 0) {
            return candidate;
        }
    }
    return "…";
}

std::string truncatedMiddle(FontFace face, float size, std::string_view text, float width) {
    if (textSize(face, size, text).x <= width) {
        return std::string{text};
    }
    const std::vector<std::size_t> starts = characterStarts(text);
    const std::size_t count = starts.size() - 1;
    for (std::size_t keep = count; keep-- > 0;) {
        // An odd character goes to the head: of abcde, a keep of 4 gives ab…de, 3 gives ab…e and 2
        // gives a…e.
        const std::size_t head = (keep + 1) / 2;
        const std::size_t tail = keep - head;
        std::string candidate = std::string{text.substr(0, starts[head])} + "…" +
                                std::string{text.substr(starts[count - tail])};
        if (textSize(face, size, candidate).x <= width || keep == 0) {
            return candidate;
        }
    }
    return "…";
}

// Turns the places where text would wrap into real line breaks. The text's own lines are wrapped
// one by one, so its breaks and blank lines stay.
std::string wrapped(FontFace face, float size, std::string_view text, float width) {
    ImFont* f = font(face, size);
    std::string out;
    const char* begin = text.data();
    const char* const end = begin + text.size();
    while (begin < end) {
        const char* lineEnd = begin;
        while (lineEnd < end && *lineEnd != '\n') {
            ++lineEnd;
        }
        const char* at = begin;
        while (at < lineEnd) {
            const char* cut = f->CalcWordWrapPositionA(1, at, lineEnd, width);
            if (cut == at) {
                ++cut;
            }
            out.append(at, cut);
            at = cut;
            // Spaces at a break are dropped so that the next line doesn't begin with them, and no
            // break is added when nothing else is left.
            while (at < lineEnd && *at == ' ') {
                ++at;
            }
            if (at < lineEnd) {
                out += '\n';
            }
        }
        if (lineEnd < end) {
            out += '\n';
        }
        begin = lineEnd + 1;
    }
    return out;
}

} // namespace Launcher::Interface
