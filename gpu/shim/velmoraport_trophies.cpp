/*
 * Feeds and draws two overlay views, the trophy list and the toasts, from a handful of exported
 * functions. Trophy setup copies the caller's data and decodes its pictures on a thread of its
 * own, which then publishes the rows under imgui_mutex. Toasts are decoded on the calling thread
 * and queued under toast_mutex. Decoded pixels wait in the rows and toasts until
 * UpdateToastTextures turns them into renderer textures, and the two draw functions then use
 * these. An expired toast's texture goes the other way: ToastBox asks for its destruction, and a
 * later UpdateToastTextures deletes it once the renderer has finished with it.
 */
#include "gpu/shim/velmoraport_trophies.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

#include "common/export.h"
#include "gpu/shim/overlay_renderer.h"
#include "gpu/shim/overlay_state.h"
#include "gpu/shim/velmoraport_png.h"
#include "gpu/shim/velmoraportgpu.h"

namespace VelmoraOverlay {

// The labels and rows live on the heap and are never freed, so they outlast static destruction
// while the detached builder thread may still be assigning to them.
TrophyLabels& trophy_labels = *new TrophyLabels;
std::vector<TrophyRow>& trophy_rows = *new std::vector<TrophyRow>;
// The caller's own mask, not a copy: it is read again on every draw, so new unlock bits show
// without another setup. The memory must stay valid for as long as the list can be drawn.
const u32* trophy_flags = nullptr;
// Under toast_mutex, in the order posted, so the front is the oldest.
std::vector<Toast> toasts;
// Textures of expired toasts, kept until the renderer reports them Destroyed; also under
// toast_mutex.
std::vector<Texture*> toast_retired;

namespace {

// The countdown bar in ToastBox divides by 5.0 seconds, so the two must change together.
constexpr s64 ToastNs = 5'000'000'000;
constexpr size_t ToastsKept = 5;
// Set by the first accepted setup and never cleared. The rows are therefore replaced only once,
// while still empty, and no row texture is lost by the assignment in BuildRows.
std::atomic<bool> trophy_started{false};

ImU32 Colour(float r, float g, float b, float a) {
    return ImGui::ColorConvertFloat4ToU32(ImVec4{r, g, b, a});
}
ImU32 Gold(float a) {
    return Colour(0.96f, 0.74f, 0.20f, a);
}
const ImU32 Grey = IM_COL32(158, 163, 179, 255); // 0.62, 0.64, 0.70

// Hands the pixels to a new texture registered with the renderer; null when there are none. The
// caller keeps the pointer and may delete it only after its status has become Destroyed.
Texture* MakeTexture(u32 width, u32 height, std::vector<u8>& pixels) {
    if (pixels.empty()) {
        return nullptr;
    }
    auto* texture = new Texture{};
    texture->width = width;
    texture->height = height;
    texture->pixels = std::move(pixels);
    // A moved-from vector is not guaranteed to be empty, and the callers test emptiness to tell
    // whether an upload is still due.
    pixels = {};
    OverlayRenderer().Add(texture);
    return texture;
}

// Deletes the textures the renderer has let go of and keeps the others for the next call, so
// nothing here waits for the GPU.
void FreeDestroyed(std::vector<Texture*>& retired) {
    std::erase_if(retired, [](Texture* texture) {
        if (texture->status.load() != Texture::Status::Destroyed) {
            return false;
        }
        delete texture;
        return true;
    });
}

// An owned copy of one caller item, so that the builder thread does not depend on the caller's
// memory.
struct Item {
    s32 id = 0;
    std::string name;
    std::string detail;
    std::vector<u8> png;
};

// Runs on the detached thread. The slow PNG decoding happens before the lock is taken, so drawing
// is held up only for the final moves.
void BuildRows(std::vector<Item> items, TrophyLabels labels, const u32* mask) {
    std::vector<TrophyRow> rows;
    rows.reserve(items.size());
    for (Item& item : items) {
        TrophyRow row;
        row.id = item.id;
        row.name = std::move(item.name);
        row.detail = std::move(item.detail);
        VelmoraPng::Image picture;
        // A missing or undecodable picture leaves the row without pixels; it is still listed, with
        // an empty icon frame.
        if (!item.png.empty() &&
            VelmoraPng::DecodeRgba(item.png.data(), item.png.size(), picture)) {
            row.width = picture.width;
            row.height = picture.height;
            row.pixels = std::move(picture.pixels);
        }
        rows.push_back(std::move(row));
    }
    // Rows, labels and mask change under one lock, so a draw never pairs new rows with old labels.
    // trophy_ready is set last, once they are in place.
    std::scoped_lock lock{imgui_mutex};
    trophy_rows = std::move(rows);
    trophy_labels = std::move(labels);
    trophy_flags = mask;
    trophy_ready = true;
}

// Queues a toast; a null or empty title is dropped. The strings are copied and the picture decoded
// before returning, with the decoding done outside toast_mutex so that it does not stall ToastBox.
void PostToast(const char* title, const char* subtitle, const void* png, u64 png_size) {
    if (title == nullptr || title[0] == '\0') {
        return;
    }
    VelmoraPng::Image picture;
    if (png != nullptr && png_size != 0) {
        VelmoraPng::DecodeRgba(static_cast<const u8*>(png), png_size, picture);
    }
    std::scoped_lock lock{toast_mutex};
    const s64 now = NowNs();
    if (toasts.size() > ToastsKept) {
        // The oldest toast is ended rather than erased here, because ToastBox must first retire
        // its texture.
        toasts.front().end = now;
    }
    Toast toast;
    toast.title = title;
    toast.subtitle = subtitle != nullptr ? subtitle : "";
    toast.start = now;
    toast.end = now + ToastNs;
    toast.width = picture.width;
    toast.height = picture.height;
    toast.pixels = std::move(picture.pixels);
    toasts.push_back(std::move(toast));
    // Set under the lock, so it cannot be overwritten by ToastBox or UpdateToastTextures working
    // from a list without this toast.
    toast_active = true;
}

void Badge(ImDrawList* draw, ImVec2 c, float radius, float a) {
    const float u = radius / 10.0f;
    const auto at = [&](float x, float y) { return ImVec2{c.x + u * x, c.y + u * y}; };
    const ImU32 cup = Colour(0.12f, 0.08f, 0.02f, a);
    draw->AddCircleFilled(c, radius, Gold(a), 48);
    draw->AddCircle(c, radius, Colour(1.0f, 0.92f, 0.60f, a), 48,
                    std::max(0.07f * radius, 1.5f));
    draw->AddCircle(at(-5.4f, -2.6f), 2.2f * u, cup, 20, 1.3f * u);
    draw->AddCircle(at(5.4f, -2.6f), 2.2f * u, cup, 20, 1.3f * u);
    draw->AddQuadFilled(at(-4.6f, -5.8f), at(4.6f, -5.8f), at(2.4f, 1.6f), at(-2.4f, 1.6f), cup);
    draw->AddRectFilled(at(-0.9f, 1.6f), at(0.9f, 4.4f), cup);
    draw->AddRectFilled(at(-3.2f, 4.4f), at(3.2f, 6.0f), cup, 0.5f * u);
}

constexpr ImGuiWindowFlags BoxFlags =
    ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse |
    ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav |
    ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
    ImGuiWindowFlags_NoScrollWithMouse;

} // namespace

// One bit per id, 32 to a word: id 37 is bit 5 of word 1. Ids outside 0 to 127 and a null mask
// count as locked; the range check comes before the shift and the read, and means that the mask
// must hold four words.
bool TrophyUnlocked(s32 id, const u32* mask) {
    return id >= 0 && id < 128 && mask != nullptr && ((mask[id / 32] >> (id % 32)) & 1u) != 0;
}

// Filter 0 keeps every row, 1 the unlocked ones and any other value the locked ones. The result
// holds indices into rows, in row order, and is valid only while rows is unchanged.
std::vector<size_t> ShownTrophies(std::span<const TrophyRow> rows, const u32* mask, u32 filter) {
    std::vector<size_t> shown;
    for (size_t i = 0; i < rows.size(); ++i) {
        const bool unlocked = TrophyUnlocked(rows[i].id, mask);
        if (filter == 0 || (filter == 1) == unlocked) {
            shown.push_back(i);
        }
    }
    return shown;
}

// Fills the first "{}" with the unlocked count and the next with the total: "{} / {}" with 3 and
// 12 gives "3 / 12". A translated pattern with fewer placeholders just shows fewer numbers.
std::string TrophyCount(const std::string& pattern, size_t unlocked, size_t total) {
    std::string text = pattern;
    for (const size_t value : {unlocked, total}) {
        const size_t at = text.find("{}");
        if (at == std::string::npos) {
            break;
        }
        text.replace(at, 2, std::to_string(value));
    }
    return text;
}

// Must run under imgui_mutex, which guards the trophy rows and the making of textures. toast_mutex
// is taken inside it and only for the toast part; taking the two in the opposite order elsewhere
// could deadlock.
void UpdateToastTextures() {
    {
        std::scoped_lock lock{toast_mutex};
        for (Toast& toast : toasts) {
            if (toast.texture == nullptr && !toast.pixels.empty()) {
                toast.texture = MakeTexture(toast.width, toast.height, toast.pixels);
                toast.width = 0;
                toast.height = 0;
            }
        }
        FreeDestroyed(toast_retired);
        // Stays true while retired textures remain, even with no toast left to show, because they
        // still need a later call to delete them.
        toast_active = !toasts.empty() || !toast_retired.empty();
    }
    for (TrophyRow& row : trophy_rows) {
        if (row.texture == nullptr && !row.pixels.empty()) {
            row.texture = MakeTexture(row.width, row.height, row.pixels);
        }
    }
}

// Draws the whole list by hand into one ImGui window, with its own tabs, scrolling and scrollbar.
// It only displays the filter and handles no input. The caller must hold imgui_mutex.
void TrophyList() {
    const float s = base_scale;
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const ImVec2 size{std::min(viewport->Size.x - 40.0f * s, 780.0f * s),
                      std::min(viewport->Size.y - 60.0f * s, 660.0f * s)};
    ImGui::SetNextWindowPos(ImVec2{viewport->Pos.x + viewport->Size.x * 0.5f,
                                   viewport->Pos.y + viewport->Size.y * 0.5f},
                            ImGuiCond_Always, ImVec2{0.5f, 0.5f});
    ImGui::SetNextWindowSize(size, ImGuiCond_Always);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 12.0f * s);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.5f * s);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2{0.0f, 0.0f});
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4{0.03f, 0.04f, 0.07f, 0.96f});
    ImGui::PushStyleColor(ImGuiCol_Border, ImVec4{0.96f, 0.74f, 0.20f, 0.90f});
    ImGui::Begin("##trophy_list", nullptr, BoxFlags);
    // Begin has already taken these styles, so they are popped at once. The counts must match the
    // two colours and three variables pushed above.
    ImGui::PopStyleColor(2);
    ImGui::PopStyleVar(3);
    ImGui::SetWindowFontScale(1.0f);

    ImDrawList* draw = ImGui::GetWindowDrawList();
    ImFont* font = ImGui::GetFont();
    const float f = ImGui::GetFontSize();
    const ImVec2 origin = ImGui::GetWindowPos();
    const float width = ImGui::GetWindowWidth();
    const float height = ImGui::GetWindowHeight();
    const auto at = [&](float x, float y) { return ImVec2{origin.x + x, origin.y + y}; };
    const auto text_width = [&](const std::string& text, float font_size) {
        return font->CalcTextSizeA(font_size, FLT_MAX, 0.0f, text.c_str()).x;
    };
    // Label slots used here: 0 title, 2 unlocked, 3 locked, 4 to 6 the tabs, 7 the count pattern,
    // 8 the help line. Slot 1 is the toasts' headline.
    const auto& labels = trophy_labels.text;
    const u32* mask = trophy_flags;
    size_t unlocked = 0;
    for (const TrophyRow& row : trophy_rows) {
        // Counted over all rows, so the header does not change with the filter.
        unlocked += TrophyUnlocked(row.id, mask) ? 1 : 0;
    }
    const std::vector<size_t> shown = ShownTrophies(trophy_rows, mask, trophy_filter);

    // Header: title band, count and the filter tabs.
    const float band = 16.0f * s + 1.5f * f + 10.0f * s;
    // With s = 1 and f = 20 the tabs start at 16 + 30 + 10 = 56 and the list at 56 + 20 + 16 = 92.
    const float list_top = band + f + 16.0f * s;
    draw->AddRectFilled(at(0.0f, 0.0f), at(width, list_top), Colour(0.06f, 0.07f, 0.11f, 1.0f),
                        12.0f * s, ImDrawFlags_RoundCornersTop);
    draw->AddText(font, 1.5f * f, at(24.0f * s, 16.0f * s), Gold(1.0f), labels[0].c_str());
    const std::string count = TrophyCount(labels[7], unlocked, trophy_rows.size());
    draw->AddText(font, f, at(width - 24.0f * s - text_width(count, f), 16.0f * s + 0.25f * f),
                  IM_COL32_WHITE, count.c_str());
    float tab_x = 24.0f * s;
    // The tab's index is the filter value that ShownTrophies expects, so the labels from slot 4
    // must keep that order.
    for (u32 i = 0; i < 3; ++i) {
        const std::string& label = labels[4 + i];
        const float w = text_width(label, f);
        const bool selected = i == trophy_filter;
        draw->AddText(font, f, at(tab_x, band), selected ? Gold(1.0f) : Grey, label.c_str());
        if (selected) {
            draw->AddRectFilled(at(tab_x, band + f + 3.0f * s), at(tab_x + w, band + f + 5.0f * s),
                                Gold(1.0f));
        }
        tab_x += w + 28.0f * s;
    }

    // The list, scrolled by its own offset.
    const float list_bottom = height - (22.0f * s + f);
    const float area = list_bottom - list_top;
    // An 80-unit box and a 6-unit gap.
    const float pitch = 86.0f * s;
    const float content = static_cast<float>(shown.size()) * pitch + 12.0f * s;
    const float largest = std::max(0.0f, content - area);
    // Clamped on each draw, since a change of filter or window size can leave the stored offset
    // past the new end. In a 660-high window with s = 1 and f = 20 the area is 618 - 92 = 526; ten
    // rows need 872, so the offset stops at 346.
    trophy_scroll = std::clamp(trophy_scroll, 0.0f, largest);
    const bool scrolls = largest > 0.0f;
    // The wider of the two states, so names wrap at the same width in locked and unlocked rows.
    const float badge_width = std::max(text_width(labels[2], f), text_width(labels[3], f));
    draw->PushClipRect(at(0.0f, list_top), at(width, list_bottom), true);
    for (size_t n = 0; n < shown.size(); ++n) {
        const TrophyRow& row = trophy_rows[shown[n]];
        const bool on = TrophyUnlocked(row.id, mask);
        const float top = list_top + 8.0f * s + static_cast<float>(n) * pitch - trophy_scroll;
        const float box_h = 80.0f * s;
        // Rows entirely outside the visible area are skipped; the clip rectangle cuts those partly
        // inside.
        if (top + box_h < list_top || top > list_bottom) {
            continue;
        }
        const float left = 16.0f * s;
        // Boxes give up 8 units on the right when the scrollbar is there.
        const float right = width - 16.0f * s - (scrolls ? 8.0f * s : 0.0f);
        draw->AddRectFilled(at(left, top), at(right, top + box_h),
                            on ? Colour(0.10f, 0.12f, 0.19f, 0.95f)
                               : Colour(0.07f, 0.08f, 0.11f, 0.92f),
                            8.0f * s);
        draw->AddRect(at(left, top), at(right, top + box_h),
                      on ? Gold(0.85f) : Colour(0.25f, 0.27f, 0.33f, 0.90f), 8.0f * s, 0,
                      1.5f * s);
        // Text too tall for the fixed box is cut at its edge instead of running into the next row.
        draw->PushClipRect(at(left, top), at(right, top + box_h), true);
        const ImVec2 icon_min = at(left + 12.0f * s, top + 12.0f * s);
        const ImVec2 icon_max{icon_min.x + 56.0f * s, icon_min.y + 56.0f * s};
        if (row.texture != nullptr) {
            draw->AddImage(row.texture, icon_min, icon_max, ImVec2{0.0f, 0.0f},
                           ImVec2{1.0f, 1.0f}, Colour(1.0f, 1.0f, 1.0f, on ? 1.0f : 0.35f));
        }
        draw->AddRect(icon_min, icon_max, on ? Gold(1.0f) : Colour(0.30f, 0.32f, 0.38f, 1.0f),
                      3.0f * s, 0, 1.5f * s);
        const float text_x = left + 12.0f * s + 56.0f * s + 14.0f * s;
        const float badge_x = right - 16.0f * s - badge_width;
        // ImGui takes a wrap width of zero as no wrapping, so a very narrow window still gets a
        // positive one.
        const float wrap = std::max(1.0f, badge_x - 12.0f * s - text_x);
        draw->AddText(font, 1.15f * f, at(text_x, top + 9.0f * s),
                      on ? IM_COL32_WHITE : Grey, row.name.c_str(), nullptr, wrap);
        if (!row.detail.empty()) {
            draw->AddText(font, f, at(text_x, top + 9.0f * s + 1.15f * f + 4.0f * s),
                          on ? Colour(0.80f, 0.83f, 0.90f, 1.0f)
                             : Colour(0.50f, 0.52f, 0.58f, 1.0f),
                          row.detail.c_str(), nullptr, wrap);
        }
        draw->AddText(font, f, at(badge_x, top + (box_h - f) * 0.5f), on ? Gold(1.0f) : Grey,
                      (on ? labels[2] : labels[3]).c_str());
        draw->PopClipRect();
    }
    draw->PopClipRect();

    if (scrolls) {
        const float track_top = list_top + 8.0f * s;
        const float track = area - 16.0f * s;
        // The thumb is to the track as the area is to the content, but at least 24 units long: 526
        // * 510 / 872 gives about 308. Its travel is the track less its own length, so at the
        // largest offset it ends exactly at the track's end. The scrolls test also keeps the
        // division by largest away from zero.
        const float length = std::max(area * track / content, 24.0f * s);
        const float thumb_top = track_top + (trophy_scroll / largest) * (track - length);
        draw->AddRectFilled(at(width - 14.0f * s, thumb_top),
                            at(width - 8.0f * s, thumb_top + length), Gold(0.70f), 3.0f * s);
    }
    const float help_width = text_width(labels[8], f);
    draw->AddText(font, f, at(std::max(12.0f * s, (width - help_width) * 0.5f),
                              height - (12.0f * s + f)),
                  Grey, labels[8].c_str());
    ImGui::End();
}

// Retires expired toasts, copies the rest under toast_mutex and draws from the copies, so that
// posting a toast does not wait for drawing. The copied texture pointers stay usable because
// PostToast never touches textures. Scale and labels are read under the caller's imgui_mutex.
void ToastBox() {
    struct Line {
        std::string title;
        std::string subtitle;
        double age;
        double remaining;
        Texture* texture;
    };
    std::vector<Line> lines;
    {
        std::scoped_lock lock{toast_mutex};
        const s64 now = NowNs();
        for (Toast& toast : toasts) {
            // This must come before the erase below, which would drop the last pointer to the
            // texture. WantDestroy is only a request; the memory is freed later by FreeDestroyed.
            if (toast.end <= now && toast.texture != nullptr) {
                toast.texture->status = Texture::Status::WantDestroy;
                toast_retired.push_back(toast.texture);
                toast.texture = nullptr;
            }
        }
        std::erase_if(toasts, [now](const Toast& toast) { return toast.end <= now; });
        for (const Toast& toast : toasts) {
            lines.push_back({toast.title, toast.subtitle,
                             static_cast<double>(now - toast.start) / 1e9,
                             static_cast<double>(toast.end - now) / 1e9, toast.texture});
        }
        toast_active = !toasts.empty() || !toast_retired.empty();
    }
    if (lines.empty()) {
        return;
    }

    const float s = base_scale;
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImFont* font = ImGui::GetFont();
    const float f = ImGui::GetFontSize();
    const float w = 380.0f * s;
    float y = viewport->Pos.y + 20.0f * s;
    // Toasts start below the corner text when it sits in the top right. ImGui marks a window
    // Active when it is begun in the current frame, so the corner text must be drawn before the
    // toasts to be noticed.
    if (const ImGuiWindow* corner = ImGui::FindWindowByName("##fps");
        corner != nullptr && corner->Active) {
        const bool top_right =
            corner->Pos.y < viewport->Pos.y + viewport->Size.y * 0.5f &&
            corner->Pos.x + corner->Size.x > viewport->Pos.x + viewport->Size.x * 0.5f;
        if (top_right) {
            y = std::max(y, corner->Pos.y + corner->Size.y + 10.0f * s);
        }
    }
    const auto& labels = trophy_labels.text;
    // The text column starts at 96 units and leaves 16 on the right: 380 - 96 - 16 = 268.
    const float text_wrap = w - 96.0f * s - 16.0f * s;
    for (size_t i = 0; i < lines.size(); ++i) {
        const Line& line = lines[i];
        // Measuring at size f with the wrap width divided by 1.3, then scaling the height, matches
        // the title's drawing at 1.3f.
        const float title_h =
            font->CalcTextSizeA(f, FLT_MAX, text_wrap / 1.3f, line.title.c_str()).y * 1.3f;
        const float subtitle_h =
            line.subtitle.empty()
                ? 0.0f
                : font->CalcTextSizeA(f, FLT_MAX, text_wrap, line.subtitle.c_str()).y;
        const float content =
            1.15f * f + title_h + (subtitle_h > 0.0f ? 4.0f * s + subtitle_h : 0.0f);
        // With s = 1, f = 20 and one title line the content is 23 + 26 = 49, and 28 + 49 = 77 is
        // raised to 88. A one-line subtitle adds 24, giving 101.
        const float h = std::max(28.0f * s + content, 88.0f * s);
        const float p = static_cast<float>(std::min(line.age / 0.4, 1.0));
        // Slides in from beyond the right edge in 0.4 s, slowing towards the end: after 0.2 s, p
        // is 0.5 and the box is still 0.125 * 400 = 50 units from its place.
        const float right =
            viewport->Pos.x + viewport->Size.x - 20.0f * s + std::pow(1.0f - p, 3.0f) * (w + 20.0f * s);
        // Fades in over the first 0.2 s and out over the last 0.5 s; 0.25 s before the end the
        // opacity is 0.5.
        const float a = static_cast<float>(
            std::clamp(std::min(line.age / 0.2, 2.0 * line.remaining), 0.0, 1.0));

        ImGui::SetNextWindowPos(ImVec2{right, y}, ImGuiCond_Always, ImVec2{1.0f, 0.0f});
        ImGui::SetNextWindowSize(ImVec2{w, h}, ImGuiCond_Always);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 10.0f * s);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.5f * s);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2{0.0f, 0.0f});
        ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4{0.04f, 0.05f, 0.08f, 0.92f * a});
        ImGui::PushStyleColor(ImGuiCol_Border, ImVec4{0.96f, 0.74f, 0.20f, 0.9f * a});
        char name[40];
        // Named by position, not by toast: when an older toast goes, the next takes over its
        // window. Position and size are set on each draw, so no stale layout carries over.
        std::snprintf(name, sizeof(name), "##trophy_toast_%zu", i);
        ImGui::Begin(name, nullptr, BoxFlags | ImGuiWindowFlags_NoInputs);
        ImGui::PopStyleColor(2);
        ImGui::PopStyleVar(3);
        ImDrawList* draw = ImGui::GetWindowDrawList();
        const ImVec2 origin = ImGui::GetWindowPos();
        const auto at = [&](float x, float yy) { return ImVec2{origin.x + x, origin.y + yy}; };

        draw->AddRectFilled(at(0.0f, 0.0f), at(6.0f * s, h), Gold(a), 10.0f * s,
                            ImDrawFlags_RoundCornersLeft);
        if (line.texture != nullptr) {
            const ImVec2 icon_min = at(18.0f * s, (h - 8.0f * s - 64.0f * s) * 0.5f);
            const ImVec2 icon_max{icon_min.x + 64.0f * s, icon_min.y + 64.0f * s};
            draw->AddImage(line.texture, icon_min, icon_max, ImVec2{0.0f, 0.0f},
                           ImVec2{1.0f, 1.0f}, Colour(1.0f, 1.0f, 1.0f, a));
            draw->AddRect(icon_min, icon_max, Gold(a), 3.0f * s, 0, 2.0f * s);
        } else {
            Badge(draw, at(52.0f * s, (h - 8.0f * s) * 0.5f), 28.0f * s, a);
        }
        const float bar = static_cast<float>(std::clamp(line.remaining / 5.0, 0.0, 1.0));
        draw->AddRectFilled(at(14.0f * s, h - 8.0f * s),
                            at(14.0f * s + bar * (w - 28.0f * s), h - 5.0f * s), Gold(0.75f * a),
                            1.5f * s);
        // Centred in the space above the countdown bar, but never closer than 8 units to the top.
        const float text_y = std::max(8.0f * s, (h - 8.0f * s - content) * 0.5f);
        draw->AddText(font, f, at(96.0f * s, text_y), Gold(a), labels[1].c_str(), nullptr,
                      text_wrap);
        draw->AddText(font, 1.3f * f, at(96.0f * s, text_y + 1.15f * f),
                      Colour(1.0f, 1.0f, 1.0f, a), line.title.c_str(), nullptr, text_wrap);
        if (!line.subtitle.empty()) {
            draw->AddText(font, f, at(96.0f * s, text_y + 1.15f * f + title_h + 4.0f * s),
                          Colour(0.80f, 0.83f, 0.90f, a), line.subtitle.c_str(), nullptr,
                          text_wrap);
        }
        ImGui::End();
        y += h + 10.0f * s;
    }
}

} // namespace VelmoraOverlay

// Everything but the mask is copied before returning, so the caller may free its strings and
// pictures. When texts is given, it must have an entry for each label slot, since it is read by
// that count and not up to a terminator.
VELMORA_EXPORT void velmoraportgpu_trophy_setup(const char* const* texts,
                                                const VelmoraTrophyItem* items, int count,
                                                const uint32_t* unlock_mask) {
    using namespace VelmoraOverlay;
    // The flag is tested last, so a call without items does not use up the only setup.
    if (items == nullptr || count <= 0 || trophy_started.exchange(true)) {
        return;
    }
    std::vector<Item> copies(static_cast<size_t>(count));
    for (size_t i = 0; i < copies.size(); ++i) {
        const VelmoraTrophyItem& item = items[i];
        copies[i].id = item.id;
        copies[i].name = item.name != nullptr ? item.name : "";
        copies[i].detail = item.detail != nullptr ? item.detail : "";
        if (item.icon_png != nullptr && item.icon_size != 0) {
            const auto* bytes = static_cast<const u8*>(item.icon_png);
            copies[i].png.assign(bytes, bytes + item.icon_size);
        }
    }
    TrophyLabels labels;
    for (size_t i = 0; texts != nullptr && i < labels.text.size(); ++i) {
        // A null or empty text keeps the label's initial value.
        if (texts[i] != nullptr && texts[i][0] != '\0') {
            labels.text[i] = texts[i];
        }
    }
    // Nothing joins the thread; trophy_ready tells when its rows have arrived.
    std::thread{BuildRows, std::move(copies), std::move(labels), unlock_mask}.detach();
}

// The subtitle and picture may be null; the PNG bytes are no longer needed after the return.
VELMORA_EXPORT void velmoraportgpu_toast_trophy(const char* title, const char* subtitle,
                                                const void* png, uint64_t png_size) {
    VelmoraOverlay::PostToast(title, subtitle, png, png_size);
}

VELMORA_EXPORT void velmoraportgpu_toast_icon(const char* title, const void* png,
                                              uint64_t png_size) {
    VelmoraOverlay::PostToast(title, nullptr, png, png_size);
}

// With no picture, the toast shows the drawn cup.
VELMORA_EXPORT void velmoraportgpu_toast(const char* title) {
    VelmoraOverlay::PostToast(title, nullptr, nullptr, 0);
}
