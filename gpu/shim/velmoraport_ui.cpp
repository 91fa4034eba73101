/*
 * Keeps a table of English interface texts with their Chinese counterparts, and finds and merges a
 * font that can draw them. ConfigureChineseFont checks the font file, merges it into the ImGui
 * atlas and then sets the shared flag `chinese`, which Tr reads on each lookup. The language alone
 * does not switch the texts: unless a font was merged, the flag stays false and Tr hands back the
 * English. The same table feeds the lookup and the glyph ranges, so the characters of a new row
 * are requested from the font as well.
 */
#include "gpu/shim/velmoraport_ui.h"

#include <imgui.h>

#include <array>
#include <fstream>
#include <system_error>

namespace VelmoraUi {

// Atomic, so that Tr can read it on one thread while ConfigureChineseFont writes it on another.
std::atomic<bool> chinese{false};

namespace {

using namespace std::string_view_literals;

// A key must equal the text given to Tr byte for byte, including outer spaces as in " FPS" and
// "Engine frame rate: ". Placeholders such as %u%% must stay the same in the Chinese, since the
// result can serve as a format string. Upper case sorts before lower case, so "Windowed" comes
// before "applied".
constexpr std::array Rows{
    TextRow{" FPS"sv, " 帧"},
    TextRow{"(nothing selected)"sv, "（未选择任何项）"},
    TextRow{"0% is no background."sv, "0% 表示无背景。"},
    TextRow{"1 (lowest latency)"sv, "1（最低延迟）"},
    TextRow{"About"sv, "关于"},
    TextRow{"Anisotropic filtering"sv, "各向异性过滤"},
    TextRow{"Appearance"sv, "外观"},
    TextRow{"Background opacity"sv, "背景不透明度"},
    TextRow{"Big FPS gain. Switch it off if lighting or objects look wrong."sv,
            "大幅提升帧率。如果光照或物体显示异常，请关闭此项。"},
    TextRow{"Borderless"sv, "无边框"},
    TextRow{"Bottom left"sv, "左下"},
    TextRow{"Bottom right"sv, "右下"},
    TextRow{"CPU (game)"sv, "CPU（游戏）"},
    TextRow{"Capture render trace"sv, "捕获渲染跟踪"},
    TextRow{"Capturing render trace..."sv, "正在捕获渲染跟踪..."},
    TextRow{"Close"sv, "关闭"},
    TextRow{"Compile new shaders in the background"sv, "在后台编译新着色器"},
    TextRow{"Controller"sv, "手柄"},
    TextRow{"Controller: A = OK, B = cancel"sv, "手柄：A = 确定，B = 取消"},
    TextRow{"Controller: B = OK, A = cancel"sv, "手柄：B = 确定，A = 取消"},
    TextRow{"Controller: Cross (A) = OK, Circle (B) = cancel"sv,
            "手柄：叉键 (A) = 确定，圆圈键 (B) = 取消"},
    TextRow{"Corner"sv, "位置"},
    TextRow{"Deferred GPU readbacks"sv, "延迟 GPU 回读"},
    TextRow{"Diagnostics"sv, "诊断"},
    TextRow{"Display"sv, "显示"},
    TextRow{"Display mode"sv, "显示模式"},
    TextRow{"Engine frame rate: "sv, "引擎帧率："},
    TextRow{"Engine frame rate: 60 FPS only (no frame rate patch for this game build)"sv,
            "引擎帧率：仅 60 帧（此游戏版本没有帧率补丁）"},
    TextRow{"F11 captures a trace when Tracer is enabled in the launcher."sv,
            "在启动器中启用 Tracer 后，按 F11 可捕获跟踪。"},
    TextRow{"F12 saves a screenshot to the user\\screenshots folder."sv,
            "按 F12 将截图保存到 user\\screenshots 文件夹。"},
    TextRow{"Fewer stutters in new areas; an object or effect may appear a moment later."sv,
            "进入新区域时卡顿更少；物体或特效可能稍晚出现。"},
    TextRow{"Fewer waits for the GPU. Switch it off if textures or shadows look wrong."sv,
            "减少等待 GPU。如果纹理或阴影显示异常，请关闭此项。"},
    TextRow{"Font size"sv, "字体大小"},
    TextRow{"Frame rate limit"sv, "帧率限制"},
    TextRow{"Frames queued"sv, "排队帧数"},
    TextRow{"Frametime"sv, "帧时间"},
    TextRow{"Fullscreen"sv, "全屏"},
    TextRow{"GPU (name and use)"sv, "GPU（名称和占用）"},
    TextRow{"Game"sv, "游戏"},
    TextRow{"Game default"sv, "游戏默认"},
    TextRow{"Game image"sv, "游戏画面"},
    TextRow{"Game reads GPU data without waiting"sv, "游戏无需等待即可读取 GPU 数据"},
    TextRow{"How strong the sharpening is."sv, "锐化的强度。"},
    TextRow{"Image"sv, "画面"},
    TextRow{"Information"sv, "信息"},
    TextRow{"Items side by side or stacked."sv, "各项并排或堆叠显示。"},
    TextRow{"Keep mouse in window"sv, "将鼠标锁定在窗口内"},
    TextRow{"Keyboard: type, Backspace to erase, Enter = OK, Esc = cancel"sv,
            "键盘：输入文字，Backspace 删除，Enter = 确定，Esc = 取消"},
    TextRow{"L / R or Q / E: switch tabs. Settings are saved in ombrel4.ini."sv,
            "L / R 或 Q / E：切换标签页。设置保存在 ombrel4.ini 中。"},
    TextRow{"L1 / R1 or Q / E: switch tabs. Settings are saved in ombrel4.ini."sv,
            "L1 / R1 或 Q / E：切换标签页。设置保存在 ombrel4.ini 中。"},
    TextRow{"LB / RB or Q / E: switch tabs. Settings are saved in ombrel4.ini."sv,
            "LB / RB 或 Q / E：切换标签页。设置保存在 ombrel4.ini 中。"},
    TextRow{"Layout"sv, "布局"},
    TextRow{"Live"sv, "实时"},
    TextRow{"Loading shader cache %u%%"sv, "正在加载着色器缓存 %u%%"},
    TextRow{"Loading shader cache..."sv, "正在加载着色器缓存..."},
    TextRow{"More frames queued: steadier FPS, slower response to input."sv,
            "排队帧数越多：帧率越稳定，输入响应越慢。"},
    TextRow{"No effect: the game's image is larger than the window."sv,
            "无效果：游戏画面大于窗口。"},
    TextRow{"No effect: the game's image is smaller than the window."sv,
            "无效果：游戏画面小于窗口。"},
    TextRow{"One item per line"sv, "每行一项"},
    TextRow{"One line"sv, "单行"},
    TextRow{"Overlay"sv, "性能叠加层"},
    TextRow{"Performance"sv, "性能"},
    TextRow{"Preparing graphics..."sv, "正在准备图形..."},
    TextRow{"Preview"sv, "预览"},
    TextRow{"RAM (game / total)"sv, "内存（游戏 / 总计）"},
    TextRow{"Saves a frame pass trace and clean screenshot to user\\captures for bug reports."sv,
            "将一帧的渲染过程跟踪和无叠加层截图保存到 user\\captures，用于报告问题。"},
    TextRow{"Shader cache"sv, "着色器缓存"},
    TextRow{"Sharpening"sv, "锐化"},
    TextRow{"Sharpening (RCAS)"sv, "锐化 (RCAS)"},
    TextRow{"Sharpening strength"sv, "锐化强度"},
    TextRow{"Sharpens the final image."sv, "锐化最终画面。"},
    TextRow{"Sharper floors and walls seen at an angle. Little cost on most GPUs."sv,
            "斜看地面和墙壁更清晰。在大多数 GPU 上开销很小。"},
    TextRow{"Show overlay"sv, "显示叠加层"},
    TextRow{"Size of the overlay text."sv, "叠加层文字的大小。"},
    TextRow{"Strength of the controller's vibration. 0% turns it off."sv,
            "手柄振动的强度。0% 为关闭。"},
    TextRow{"Textures (applied on restart)"sv, "纹理（重启后生效）"},
    TextRow{"The first start after an update takes longer."sv, "更新后的首次启动需要更长时间。"},
    TextRow{"The performance overlay in a corner of the screen."sv, "显示在屏幕一角的性能叠加层。"},
    TextRow{"Top left"sv, "左上"},
    TextRow{"Top right"sv, "右上"},
    TextRow{"Unlimited"sv, "无限制"},
    TextRow{"Up/Down or D-pad: choose   Enter or A: OK   Esc or B: cancel"sv,
            "上/下或方向键：选择   Enter 或 A：确定   Esc 或 B：取消"},
    TextRow{"Up/Down or D-pad: choose   Enter or B: OK   Esc or A: cancel"sv,
            "上/下或方向键：选择   Enter 或 B：确定   Esc 或 A：取消"},
    TextRow{"Up/Down or D-pad: choose   Enter or Cross (A): OK   Esc or Circle (B): cancel"sv,
            "上/下或方向键：选择   Enter 或叉键 (A)：确定   Esc 或圆圈键 (B)：取消"},
    TextRow{"Upscaler"sv, "超分辨率"},
    TextRow{"VRAM (used / available)"sv, "显存（已用 / 可用）"},
    TextRow{"VSync"sv, "垂直同步"},
    TextRow{"Vibration"sv, "振动"},
    TextRow{"Waits for the monitor: no tearing, a little more input delay."sv,
            "等待显示器刷新：无画面撕裂，输入延迟略有增加。"},
    TextRow{"What to show"sv, "显示内容"},
    TextRow{"Where the overlay sits."sv, "叠加层所在的位置。"},
    TextRow{"While you play, the mouse stays in the game window; this menu and other windows get it back."sv,
            "游戏时鼠标会停留在游戏窗口内；打开此菜单或切换到其他窗口时会释放鼠标。"},
    TextRow{"Window"sv, "窗口"},
    TextRow{"Windowed"sv, "窗口化"},
    TextRow{"Windowed, borderless window or exclusive fullscreen."sv,
            "窗口化、无边框窗口或独占全屏。"},
    TextRow{"applied"sv, "已生效"},
    TextRow{"loading %u%%"sv, "加载中 %u%%"},
    TextRow{"not applied"sv, "未生效"},
    TextRow{"ready"sv, "就绪"},
};

// Compares each key with its predecessor. The comparison is strict, so two equal keys fail as well
// as two swapped ones. A key that begins another comes first: "Sharpening" stands before
// "Sharpening (RCAS)".
constexpr bool SortedByBytes() {
    for (size_t i = 1; i < Rows.size(); ++i) {
        if (!(Rows[i - 1].english < Rows[i].english)) {
            return false;
        }
    }
    return true;
}
// Stops the build when a row is misplaced or repeated. Tr returns the first match, so the second
// of two equal keys could never be reached.
static_assert(SortedByBytes());

// Tried from top to bottom; the first usable file wins, so the order is the preference.
constexpr std::array<const char*, 8> SystemFontPaths{
    "/usr/share/fonts/opentype/noto/NotoSansCJKsc-Regular.otf",
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/noto-cjk/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
    "/System/Library/Fonts/PingFang.ttc",
    "/System/Library/Fonts/Hiragino Sans GB.ttc",
    "/System/Library/Fonts/STHeiti Medium.ttc",
    "/System/Library/Fonts/STHeiti Light.ttc",
};

} // namespace

// Rows has static storage, so this view stays valid for the whole run.
const std::span<const TextRow> ChineseText{Rows};

// Returns either the argument itself or a literal from the table, so the caller must not free or
// change the result. A text without a row comes back unchanged and simply shows in English.
const char* Tr(const char* text) {
    // Null has to be caught before the string_view below is made, because building one from null
    // is undefined. Relaxed order is enough: the flag protects no other data, as the table is
    // constant.
    if (text == nullptr || !chinese.load(std::memory_order_relaxed)) {
        return text;
    }
    const std::string_view key{text};
    for (const TextRow& row : Rows) {
        // The whole key must match: "Window" does not find "Windowed". Comparing the sizes first
        // skips most rows without looking at their bytes.
        if (row.english.size() == key.size() && row.english == key) {
            return row.chinese;
        }
    }
    return text;
}

// Only the first four bytes are examined; the rest of the file is not checked here.
bool UsableFont(const std::filesystem::path& path) {
    std::error_code error;
    // The error_code overload does not throw on a file system error. A missing file, a folder and
    // the empty path that stands for "none found" all give false.
    if (!std::filesystem::is_regular_file(path, error) || error) {
        return false;
    }
    std::ifstream file{path, std::ios::binary};
    char magic[4]{};
    // Also fails when the file could not be opened or holds fewer than four bytes.
    if (!file.read(magic, sizeof(magic))) {
        return false;
    }
    const std::string_view head{magic, sizeof(magic)};
    // The sv suffix keeps the length of four. As a plain C string the first signature would end at
    // its leading NUL and never equal the four-byte head.
    return head == "\x00\x01\x00\x00"sv || head == "OTTO"sv || head == "ttcf"sv;
}

// An empty list, or one without a usable file, gives an empty path, which MergeChineseFont then
// rejects.
ChineseFontFile FindChineseFont(std::span<const std::filesystem::path> paths) {
    for (const auto& path : paths) {
        if (UsableFont(path)) {
            // The Simplified Chinese face of that collection.
            const s32 number = path.filename() == "NotoSansCJK-Regular.ttc" ? 2 : 0;
            // Only the file name decides, so the collection gets face 2 in either of its listed
            // folders, while NotoSansCJKsc-Regular.otf gets face 0.
            return {path, number};
        }
    }
    return {};
}

ChineseFontFile FindChineseFont() {
    std::array<std::filesystem::path, SystemFontPaths.size()> paths;
    for (size_t i = 0; i < paths.size(); ++i) {
        paths[i] = SystemFontPaths[i];
    }
    // Picks the span overload, so this is no recursion; the local array lives until that call has
    // returned its own copy of the path.
    return FindChineseFont(paths);
}

bool WantsChinese(std::string_view language) {
    // The size test protects the read of language[2]. "zh-TW" and "zh_CN" pass; "zhx" and "ZH" do
    // not, as case counts.
    return language == "zh" ||
           (language.size() >= 3 && language.substr(0, 2) == "zh" &&
            (language[2] == '-' || language[2] == '_'));
}

bool ConfigureChineseFont(ImFontAtlas& atlas, std::string_view language,
                          const ChineseFontFile& file) {
    // Switched off first, so Tr gives English during the merge and keeps doing so if it fails.
    chinese.store(false);
    const bool added = MergeChineseFont(atlas, file);
    // The font is merged whatever the language is. With "en" and a good font the flag stays false,
    // yet the function returns true.
    chinese.store(added && WantsChinese(language));
    return added;
}

bool MergeChineseFont(ImFontAtlas& atlas, const ChineseFontFile& file) {
    // Merge mode adds glyphs to a font already in the atlas, so an empty atlas has nothing to
    // merge into.
    if (atlas.Fonts.empty() || !UsableFont(file.path)) {
        return false;
    }
    // The font keeps a pointer to the ranges for the life of the process; made once, on
    // whichever thread merges first.
    static const ImVector<ImWchar> ranges = [&atlas] {
        ImVector<ImWchar> built;
        ImFontGlyphRangesBuilder builder;
        builder.Clear();
        builder.AddRanges(atlas.GetGlyphRangesDefault());
        builder.AddRanges(atlas.GetGlyphRangesChineseFull());
        // Adds the characters of the rows themselves, so one that lies outside both stock ranges
        // is still requested.
        for (const TextRow& row : Rows) {
            builder.AddText(row.chinese);
        }
        // Writes start and end pairs closed by a zero, the form in which ImGui expects its ranges.
        builder.BuildRanges(&built);
        return built;
    }();
    ImFontConfig config;
    // Without this the file would become a separate font, and text drawn in the base font would
    // lack the Chinese glyphs.
    config.MergeMode = true;
    config.FontNo = file.font_number;
    const ImFont* font =
        atlas.AddFontFromFileTTF(file.path.c_str(), 18.0f, &config, ranges.Data);
    return font != nullptr;
}

} // namespace VelmoraUi
