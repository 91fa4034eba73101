#include "launcher/interface/fonts.h"

#include <array>
#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <imgui_internal.h>

#include "launcher/engine/app_language.h"
#include "launcher/engine/l10n.h"

namespace Launcher::Interface {

namespace {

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

std::vector<Baked>& baked() {
    static std::vector<Baked> list;
    return list;
}

// Glyph ranges stay alive while the atlas exists.
ImVector<ImWchar>& tableRanges() {
    static ImVector<ImWchar> ranges;
    return ranges;
}
ImVector<ImWchar>& commonRanges() {
    static ImVector<ImWchar> ranges;
    return ranges;
}

struct AtlasState {
    bool ready = false; // the DejaVu fonts were found
    bool complete = false; // the common Chinese glyphs are wanted
    bool dirty = false; // something was asked for since the last bake
    // Characters of outside texts beyond the ranges, and every one already asked for (a
    // character no font has is asked for once).
    std::set<ImWchar> extra;
};

AtlasState& state() {
    static AtlasState atlas;
    return atlas;
}

void buildRanges(ImFontAtlas& atlas) {
    ImFontGlyphRangesBuilder table;
    table.AddRanges(atlas.GetGlyphRangesDefault());
    for (const L10n::Row& row : L10n::table()) {
        for (std::string_view text : {row.en, row.zhHans, row.zhHant}) {
            const std::string copy{text};
            table.AddText(copy.c_str());
        }
    }
    for (const AppLanguage language : allCases<AppLanguage>()) {
        const std::string name{displayName(language)};
        table.AddText(name.c_str());
    }
    table.AddText("…·–—“”「」（）：，。？！");
    for (const ImWchar c : state().extra) {
        table.AddChar(c);
    }
    tableRanges().clear();
    table.BuildRanges(&tableRanges());

    ImFontGlyphRangesBuilder common;
    common.AddRanges(tableRanges().Data);
    if (state().complete) {
        common.AddRanges(atlas.GetGlyphRangesChineseSimplifiedCommon());
    }
    commonRanges().clear();
    common.BuildRanges(&commonRanges());
}

bool bake(ImGuiIO& io);

} // namespace

bool loadFonts(ImGuiIO& io) {
    state() = AtlasState{};
    state().ready = bake(io);
    return state().ready;
}

void completeFonts() {
    if (!state().complete) {
        state().complete = true;
        state().dirty = true;
    }
}

bool fontsComplete() {
    return state().complete && !state().dirty;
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

bool glyphsPending() {
    return state().ready && state().dirty;
}

bool rebuildFontsIfNeeded(ImGuiIO& io) {
    if (!state().ready || !state().dirty) {
        return false;
    }
    state().dirty = false;
    io.Fonts->Clear();
    bake(io);
    return true;
}


namespace {

bool bake(ImGuiIO& io) {
    namespace fs = std::filesystem;
    baked().clear();
    const fs::path folder = LAUNCHER_FONT_DIR;
    const fs::path cjk = LAUNCHER_CJK_FONT;
    std::error_code ec;
    for (const FaceSizes& face : faces()) {
        if (!fs::is_regular_file(folder / face.file, ec)) {
            io.Fonts->AddFontDefault();
            return false;
        }
    }
    const bool haveCjk = fs::is_regular_file(cjk, ec);
    buildRanges(*io.Fonts);
    io.Fonts->TexDesiredWidth = 4096;
    for (const FaceSizes& face : faces()) {
        const ImWchar* ranges =
            face.commonChinese ? commonRanges().Data : tableRanges().Data;
        for (const float size : face.sizes) {
            ImFontConfig config;
            config.OversampleH = 2;
            ImFont* font = io.Fonts->AddFontFromFileTTF((folder / face.file).c_str(), size,
                                                        &config, ranges);
            if (haveCjk && face.cjk) {
                ImFontConfig merge;
                merge.MergeMode = true;
                merge.OversampleH = 1;
                io.Fonts->AddFontFromFileTTF(cjk.c_str(), size, &merge, ranges);
            }
            baked().push_back({face.face, size, font});
        }
    }
    io.FontDefault = font(FontFace::sans, 13);
    return true;
}

} // namespace

ImFont* font(FontFace face, float size) {
    ImFont* best = nullptr;
    float distance = 1e9f;
    for (const Baked& entry : baked()) {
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
