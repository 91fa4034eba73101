#pragma once

// The engine's images as OpenGL textures, and the backdrop's blur.

#include <cstddef>
#include <cstdint>
#include <optional>

#include <imgui.h>

#include "launcher/engine/platform.h"

namespace Launcher::Interface {

// An RGBA texture on the current OpenGL context; deleted with the object.
class Texture {
public:
    Texture() = default;
    explicit Texture(const RgbaImage& image);
    ~Texture();
    Texture(Texture&& other) noexcept;
    Texture& operator=(Texture&& other) noexcept;
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;

    bool valid() const {
        return id != 0;
    }
    ImTextureID imguiId() const {
        return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(id));
    }
    int width = 0;
    int height = 0;

private:
    unsigned id = 0;
};

// The image blurred with a Gaussian of standard deviation `radius` pixels (three box passes),
// with transparency beyond its edges.
RgbaImage blurred(const RgbaImage& image, float radius);

// The texture coordinates that show the part of an image of `size` that fills a frame of
// `frame` with the aspect ratio kept, overflow cropped evenly.
void fillCrop(ImVec2 size, ImVec2 frame, ImVec2& uv0, ImVec2& uv1);

// A texture that follows one of the engine's optional images: rebuilt when the image changes.
class ImageSlot {
public:
    // `blurRadius` > 0 blurs the image (in points of a `frame`-sized display) before upload.
    void update(const std::optional<RgbaImage>& image, float blurRadius = 0,
                ImVec2 frame = ImVec2{0, 0});
    const Texture* texture() const {
        return texture_.valid() ? &texture_ : nullptr;
    }

private:
    std::size_t fingerprint = 0;
    bool present = false;
    Texture texture_;
};

} // namespace Launcher::Interface
