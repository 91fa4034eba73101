#pragma once

// The triangle of the first_frame title, shared by the title and the reference renderer that
// draws the frame the title's window must show.
//
// Vertices lie on a 1/16-pixel grid of the 1280 x 720 frame. Their x (in 1/16 pixel) are
// multiples of 5 and their y multiples of 45, so the clip-space coordinates x / 10240 - 1 and
// y / 5760 - 1 are exact binary fractions and the viewport (0, 0, 1280, 720) maps them back onto
// the grid exactly. No pixel centre lies on an edge, so every rasterizer's fill rule agrees.

#define FIRST_FRAME_WIDTH 1280
#define FIRST_FRAME_HEIGHT 720

// Vertex positions in 1/16 pixel.
#define FIRST_FRAME_X0 3205  // 200.3125
#define FIRST_FRAME_Y0 1620  // 101.25
#define FIRST_FRAME_X1 17645 // 1102.8125
#define FIRST_FRAME_Y1 4185  // 261.5625
#define FIRST_FRAME_X2 8035  // 502.1875
#define FIRST_FRAME_Y2 10395 // 649.6875

// The one colour of all three vertices: components k / 255.
#define FIRST_FRAME_R 51
#define FIRST_FRAME_G 153
#define FIRST_FRAME_B 230

#define FIRST_FRAME_CLIP_X(x16) ((float)(x16) / 10240.0f - 1.0f)
#define FIRST_FRAME_CLIP_Y(y16) ((float)(y16) / 5760.0f - 1.0f)
#define FIRST_FRAME_VERTEX(x16, y16)                                                              \
    {FIRST_FRAME_CLIP_X(x16), FIRST_FRAME_CLIP_Y(y16), 0.0f, 1.0f,                                \
     (float)FIRST_FRAME_R / 255.0f, (float)FIRST_FRAME_G / 255.0f,                                \
     (float)FIRST_FRAME_B / 255.0f, 1.0f}

// The vertex buffer: position (x, y, z, w) and colour (r, g, b, a), 32 bytes a vertex.
static const float first_frame_vertices[3][8] = {
    FIRST_FRAME_VERTEX(FIRST_FRAME_X0, FIRST_FRAME_Y0),
    FIRST_FRAME_VERTEX(FIRST_FRAME_X1, FIRST_FRAME_Y1),
    FIRST_FRAME_VERTEX(FIRST_FRAME_X2, FIRST_FRAME_Y2),
};

// The edge function of edge `edge` (from vertex edge to vertex edge + 1) at the centre of pixel
// (px, py), in 1/256 square pixels, signed so that it is positive inside the triangle.
static inline long long first_frame_edge(int edge, int px, int py) {
    const long long xs[3] = {FIRST_FRAME_X0, FIRST_FRAME_X1, FIRST_FRAME_X2};
    const long long ys[3] = {FIRST_FRAME_Y0, FIRST_FRAME_Y1, FIRST_FRAME_Y2};
    const int next = edge == 2 ? 0 : edge + 1;
    const long long cx = 16LL * px + 8;
    const long long cy = 16LL * py + 8;
    const long long value = (xs[next] - xs[edge]) * (cy - ys[edge]) -
                            (ys[next] - ys[edge]) * (cx - xs[edge]);
    const long long area = (xs[1] - xs[0]) * (ys[2] - ys[0]) - (ys[1] - ys[0]) * (xs[2] - xs[0]);
    return area > 0 ? value : -value;
}

// Whether the centre of pixel (px, py) lies inside the triangle.
static inline int first_frame_inside(int px, int py) {
    return first_frame_edge(0, px, py) > 0 && first_frame_edge(1, px, py) > 0 &&
           first_frame_edge(2, px, py) > 0;
}
