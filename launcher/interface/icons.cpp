/*
 * Builds each symbol from ImGui draw list primitives, appended to the caller's list and scaled to
 * the requested square. `drawIcon` picks a case, turns fractions of the square into pixels and
 * issues the shapes; `gear` and `withAlpha` serve the cases that need a toothed wheel or a shade
 * of a colour. Shapes added later cover earlier ones, so bodies come first and the dark details on
 * them last. The points of filled outlines run clockwise on screen, which ImGui's anti-aliased
 * edges depend on.
 */
#include "launcher/interface/icons.h"

#include <algorithm>
#include <cmath>

namespace Launcher::Interface {

namespace {

constexpr float pi = 3.14159265f;

// Scales the alpha already in `color`, dropping the fraction: alpha 255 with factor 0.55 gives
// 140. The factor has to stay within 0 to 1, as a result above 255 would lose its top bits in the
// shift.
ImU32 withAlpha(ImU32 color, float factor) {
    const ImU32 alpha = (color >> IM_COL32_A_SHIFT) & 0xFF;
    const ImU32 scaled = static_cast<ImU32>(static_cast<float>(alpha) * factor);
    return (color & ~IM_COL32_A_MASK) | (scaled << IM_COL32_A_SHIFT);
}

// Places a tooth every 45 degrees around `c`, then covers their roots with a disc. `r` reaches to
// the tips of the teeth.
void gear(ImDrawList* list, ImVec2 c, float r, ImU32 color) {
    constexpr int teeth = 8;
    for (int i = 0; i < teeth; ++i) {
        const float a = 2 * pi * static_cast<float>(i) / teeth;
        const ImVec2 dir{std::cos(a), std::sin(a)};
        // Perpendicular to `dir` and also of length 1, so `w` is half the width of a tooth: each
        // is 0.44 `r` wide at any angle.
        const ImVec2 side{-dir.y, dir.x};
        const float w = r * 0.22f;
        const ImVec2 inner{c.x + dir.x * r * 0.7f, c.y + dir.y * r * 0.7f};
        const ImVec2 outer{c.x + dir.x * r, c.y + dir.y * r};
        list->AddQuadFilled(ImVec2{inner.x - side.x * w, inner.y - side.y * w},
                            ImVec2{outer.x - side.x * w, outer.y - side.y * w},
                            ImVec2{outer.x + side.x * w, outer.y + side.y * w},
                            ImVec2{inner.x + side.x * w, inner.y + side.y * w}, color);
    }
    // The inner corners of the teeth lie about 0.73 `r` from the centre, so a disc of 0.75 `r`
    // covers them and leaves no gaps between teeth and body.
    list->AddCircleFilled(c, r * 0.75f, color, 16);
    // The hub is painted over the disc rather than left open, so it has to come last, and it keeps
    // its dark colour whatever `color` is.
    list->AddCircleFilled(c, r * 0.3f, IM_COL32(20, 16, 14, 255), 12);
}

} // namespace

// Nothing is clipped to the square: the shapes stay near it only because their fractions lie
// between 0 and 1. Each case returns by itself, so a new one must do so too or it would draw the
// next symbol as well.
void drawIcon(ImDrawList* list, Icon icon, ImVec2 pos, float size, ImU32 color) {
    const float s = size;
    const ImVec2 c{pos.x + s / 2, pos.y + s / 2};
    // Lines grow with the icon but never get thinner than one pixel: size 22 gives 2, while size 8
    // would give 0.73 and is raised to 1.
    const float stroke = std::max(1.0f, s / 11);
    // Maps fractions of the square to screen pixels, y downwards: with `pos` (10, 20) and size 40,
    // `at(0.5f, 0.25f)` is (30, 30).
    auto at = [&](float x, float y) { return ImVec2{pos.x + x * s, pos.y + y * s}; };
    switch (icon) {
    case Icon::none:
        return;
    case Icon::flame: {
        // An outer tongue and a lighter inner one.
        const ImVec2 outer[] = {at(0.5f, 0.02f), at(0.68f, 0.28f), at(0.82f, 0.52f),
                                at(0.8f, 0.78f),  at(0.64f, 0.95f), at(0.5f, 0.98f),
                                at(0.34f, 0.95f), at(0.2f, 0.8f),   at(0.2f, 0.55f),
                                at(0.3f, 0.38f),  at(0.38f, 0.5f),  at(0.44f, 0.25f)};
        list->AddConvexPolyFilled(outer, 12, color);
        const ImVec2 inner[] = {at(0.52f, 0.5f), at(0.64f, 0.7f), at(0.6f, 0.88f),
                                at(0.5f, 0.93f), at(0.4f, 0.88f), at(0.38f, 0.72f)};
        // A fixed warm tone at alpha 140, so the outer tongue still shows through it.
        list->AddConvexPolyFilled(inner, 6, withAlpha(IM_COL32(255, 230, 170, 255), 0.55f));
        return;
    }
    case Icon::play:
        list->AddTriangleFilled(at(0.22f, 0.1f), at(0.9f, 0.5f), at(0.22f, 0.9f), color);
        return;
    case Icon::gears:
        // The centres are about 0.5 of the size apart while the radii add up to 0.58, so the two
        // wheels reach into each other as if meshed.
        gear(list, at(0.36f, 0.6f), s * 0.34f, color);
        gear(list, at(0.74f, 0.28f), s * 0.24f, color);
        return;
    case Icon::stop:
        list->AddRectFilled(at(0.15f, 0.15f), at(0.85f, 0.85f), color, s * 0.12f);
        return;
    case Icon::xmarkOctagon: {
        ImVec2 points[8];
        for (int i = 0; i < 8; ++i) {
            // Starting at 22.5 degrees gives the octagon flat edges at the top, bottom and sides;
            // from 0 it would stand on a corner.
            const float a = pi / 8 + 2 * pi * static_cast<float>(i) / 8;
            points[i] = ImVec2{c.x + std::cos(a) * s * 0.48f, c.y + std::sin(a) * s * 0.48f};
        }
        list->AddConvexPolyFilled(points, 8, color);
        const ImU32 cut = IM_COL32(20, 16, 14, 255);
        list->AddLine(at(0.33f, 0.33f), at(0.67f, 0.67f), cut, stroke * 1.4f);
        list->AddLine(at(0.67f, 0.33f), at(0.33f, 0.67f), cut, stroke * 1.4f);
        return;
    }
    case Icon::globe:
        list->AddCircle(c, s * 0.45f, color, 20, stroke);
        list->AddLine(at(0.05f, 0.5f), at(0.95f, 0.5f), color, stroke);
        list->AddLine(at(0.5f, 0.05f), at(0.5f, 0.95f), color, stroke);
        // The meridians start and end on the circle's poles. A cubic curve bulges three quarters
        // of the way to its control points, so they cross the equator at 0.275 and 0.725.
        list->AddBezierCubic(at(0.5f, 0.05f), at(0.2f, 0.3f), at(0.2f, 0.7f), at(0.5f, 0.95f),
                             color, stroke);
        list->AddBezierCubic(at(0.5f, 0.05f), at(0.8f, 0.3f), at(0.8f, 0.7f), at(0.5f, 0.95f),
                             color, stroke);
        return;
    case Icon::checkmark:
        list->AddLine(at(0.12f, 0.52f), at(0.4f, 0.8f), color, stroke * 1.5f);
        list->AddLine(at(0.4f, 0.8f), at(0.9f, 0.2f), color, stroke * 1.5f);
        return;
    case Icon::cpu:
        list->AddRect(at(0.22f, 0.22f), at(0.78f, 0.78f), color, s * 0.08f, 0, stroke);
        list->AddRectFilled(at(0.38f, 0.38f), at(0.62f, 0.62f), color);
        // `t` serves as x for the pins above and below and as y for those at the sides, which
        // gives three pins per side, each ending on the body's edge.
        for (const float t : {0.36f, 0.5f, 0.64f}) {
            list->AddLine(at(t, 0.05f), at(t, 0.22f), color, stroke);
            list->AddLine(at(t, 0.78f), at(t, 0.95f), color, stroke);
            list->AddLine(at(0.05f, t), at(0.22f, t), color, stroke);
            list->AddLine(at(0.78f, t), at(0.95f, t), color, stroke);
        }
        return;
    case Icon::sparkles: {
        // A four-pointed star is not convex, so it is made of two thin diamonds, each of which is
        // convex and can be filled by itself.
        auto star = [&](ImVec2 centre, float r) {
            const float w = r * 0.28f;
            const ImVec2 vertical[] = {{centre.x, centre.y - r}, {centre.x + w, centre.y},
                                       {centre.x, centre.y + r}, {centre.x - w, centre.y}};
            const ImVec2 horizontal[] = {{centre.x - r, centre.y}, {centre.x, centre.y - w},
                                         {centre.x + r, centre.y}, {centre.x, centre.y + w}};
            list->AddConvexPolyFilled(vertical, 4, color);
            list->AddConvexPolyFilled(horizontal, 4, color);
        };
        star(at(0.4f, 0.58f), s * 0.38f);
        star(at(0.8f, 0.2f), s * 0.18f);
        return;
    }
    case Icon::shippingbox: {
        const ImVec2 top[] = {at(0.5f, 0.05f), at(0.95f, 0.25f), at(0.5f, 0.45f), at(0.05f, 0.25f)};
        // The three faces differ only in alpha, which makes the box look solid: an opaque colour
        // gives 191 on top, 255 on the left and 216 on the right. The gaps between their outlines
        // show as the box's edges.
        list->AddConvexPolyFilled(top, 4, withAlpha(color, 0.75f));
        const ImVec2 left[] = {at(0.05f, 0.3f), at(0.47f, 0.5f), at(0.47f, 0.97f), at(0.05f, 0.77f)};
        list->AddConvexPolyFilled(left, 4, color);
        const ImVec2 right[] = {at(0.53f, 0.5f), at(0.95f, 0.3f), at(0.95f, 0.77f),
                                at(0.53f, 0.97f)};
        list->AddConvexPolyFilled(right, 4, withAlpha(color, 0.85f));
        return;
    }
    case Icon::opticalDisc:
        list->AddRectFilled(at(0.04f, 0.3f), at(0.96f, 0.74f), color, s * 0.08f);
        list->AddLine(at(0.14f, 0.6f), at(0.5f, 0.6f), IM_COL32(20, 16, 14, 255), stroke);
        list->AddCircleFilled(at(0.8f, 0.6f), s * 0.05f, IM_COL32(20, 16, 14, 255));
        return;
    case Icon::display:
        list->AddRect(at(0.05f, 0.12f), at(0.95f, 0.72f), color, s * 0.06f, 0, stroke * 1.2f);
        list->AddLine(at(0.5f, 0.72f), at(0.5f, 0.86f), color, stroke * 1.2f);
        list->AddLine(at(0.3f, 0.88f), at(0.7f, 0.88f), color, stroke * 1.2f);
        return;
    case Icon::gameController: {
        list->AddRectFilled(at(0.14f, 0.3f), at(0.86f, 0.7f), color, s * 0.18f);
        // The discs reach down to 0.84, past the body's edge at 0.7, and form the grips.
        list->AddCircleFilled(at(0.22f, 0.68f), s * 0.16f, color);
        list->AddCircleFilled(at(0.78f, 0.68f), s * 0.16f, color);
        const ImU32 cut = IM_COL32(20, 16, 14, 255);
        list->AddLine(at(0.24f, 0.48f), at(0.4f, 0.48f), cut, stroke);
        list->AddLine(at(0.32f, 0.4f), at(0.32f, 0.56f), cut, stroke);
        list->AddCircleFilled(at(0.66f, 0.44f), s * 0.045f, cut);
        list->AddCircleFilled(at(0.74f, 0.53f), s * 0.045f, cut);
        return;
    }
    case Icon::keyboard: {
        list->AddRect(at(0.04f, 0.22f), at(0.96f, 0.78f), color, s * 0.08f, 0, stroke);
        for (int row = 0; row < 2; ++row) {
            for (int col = 0; col < 5; ++col) {
                // Keys of 0.09 at a pitch of 0.15 leave gaps of 0.06. The second row ends at 0.56,
                // so the space bar at 0.62 keeps the same gap.
                const float x = 0.14f + 0.15f * static_cast<float>(col);
                const float y = 0.32f + 0.15f * static_cast<float>(row);
                list->AddRectFilled(at(x, y), at(x + 0.09f, y + 0.09f), color);
            }
        }
        list->AddRectFilled(at(0.26f, 0.62f), at(0.74f, 0.69f), color);
        return;
    }
    case Icon::exclamationCircle:
        list->AddCircleFilled(c, s * 0.46f, color, 20);
        list->AddRectFilled(at(0.45f, 0.2f), at(0.55f, 0.6f), IM_COL32(20, 16, 14, 255), 1);
        list->AddCircleFilled(at(0.5f, 0.74f), s * 0.065f, IM_COL32(20, 16, 14, 255));
        return;
    case Icon::checkmarkCircle:
        list->AddCircleFilled(c, s * 0.46f, color, 20);
        list->AddLine(at(0.27f, 0.52f), at(0.44f, 0.68f), IM_COL32(20, 16, 14, 255), stroke * 1.3f);
        list->AddLine(at(0.44f, 0.68f), at(0.74f, 0.33f), IM_COL32(20, 16, 14, 255), stroke * 1.3f);
        return;
    case Icon::clockArrow:
        // Angles grow clockwise because y points down: the arc runs from -63 to 252 degrees and
        // leaves 45 degrees open at the top. `PathArcTo` only collects points; `PathStroke` draws
        // them and empties the path for the next user of the list.
        list->PathArcTo(c, s * 0.42f, -pi * 0.35f, pi * 1.4f, 20);
        list->PathStroke(color, 0, stroke);
        // The arrowhead sits on the arc's starting end, near (0.69, 0.13).
        list->AddTriangleFilled(at(0.72f, 0.02f), at(0.92f, 0.2f), at(0.66f, 0.26f), color);
        list->AddLine(c, at(0.5f, 0.28f), color, stroke);
        list->AddLine(c, at(0.66f, 0.6f), color, stroke);
        return;
    case Icon::exclamationTriangle:
        list->AddTriangleFilled(at(0.5f, 0.04f), at(0.97f, 0.92f), at(0.03f, 0.92f), color);
        list->AddRectFilled(at(0.45f, 0.34f), at(0.55f, 0.66f), IM_COL32(20, 16, 14, 255), 1);
        list->AddCircleFilled(at(0.5f, 0.78f), s * 0.06f, IM_COL32(20, 16, 14, 255));
        return;
    case Icon::lightbulb:
        // The bulb reaches down to 0.7 and so overlaps the neck, which starts at 0.6; the gap from
        // 0.8 to 0.84 sets the base apart.
        list->AddCircleFilled(at(0.5f, 0.38f), s * 0.32f, color, 16);
        list->AddRectFilled(at(0.36f, 0.6f), at(0.64f, 0.8f), color, s * 0.04f);
        list->AddRectFilled(at(0.4f, 0.84f), at(0.6f, 0.96f), color, s * 0.04f);
        return;
    case Icon::infoCircle:
        // Only an outline, so the letter inside is drawn in `color` and not in the dark tone used
        // on filled circles.
        list->AddCircle(c, s * 0.44f, color, 20, stroke);
        list->AddRectFilled(at(0.45f, 0.44f), at(0.55f, 0.76f), color);
        list->AddCircleFilled(at(0.5f, 0.29f), s * 0.065f, color);
        return;
    case Icon::folder:
        // The tab runs down to 0.34, below the body's top at 0.28, so the two join without a seam.
        list->AddRectFilled(at(0.05f, 0.18f), at(0.45f, 0.34f), color, s * 0.05f);
        list->AddRectFilled(at(0.05f, 0.28f), at(0.95f, 0.82f), color, s * 0.08f);
        return;
    }
}

} // namespace Launcher::Interface
