// Layer effects: shadows, blurs, noise, texture and glass. An effect is one flat JSON object holding
// its kind's tag `type`, the kind's own keys and `visible`.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <variant>

#include "corvanta/document/records/blend.hpp"
#include "corvanta/document/records/color.hpp"
#include "corvanta/document/records/pair.hpp"

namespace corvanta::doc {

enum class BlurType { Uniform, Progressive };

struct Shadow {
    Color color{0, 0, 0, 0.25f};
    Pair offset{0, 4};
    double radius = 4;
    double spread = 0;
    BlendMode blend = BlendMode::Normal;
    bool show_behind = false;
    bool operator==(const Shadow&) const = default;
};

struct Blur {
    double radius = 4;
    BlurType blur_type = BlurType::Uniform;
    double start_radius = 0;
    Pair start{0.5, 0};
    Pair end{0.5, 1};
    bool operator==(const Blur&) const = default;
};

enum class NoiseMode { Mono, Duo, Multi };

struct Noise {
    NoiseMode mode = NoiseMode::Mono;
    double size = 0.5;
    std::optional<double> size_y;
    double density = 0.5;
    Color color{0, 0, 0, 0.25f};
    Color secondary{1, 1, 1, 0.25f};
    float opacity = 0.25f;
    BlendMode blend = BlendMode::Normal;
    bool operator==(const Noise&) const = default;
};

struct Texture {
    double size = 0.5;
    std::optional<double> size_y;
    double radius = 4;
    bool clip_to_shape = false;
    bool operator==(const Texture&) const = default;
};

struct Glass {
    double light_angle = -45;
    double light_intensity = 0.8;
    double refraction = 0.8;
    double depth = 20;
    double dispersion = 0.5;
    double frost = 4;
    double splay = 0;
    bool operator==(const Glass&) const = default;
};

// The kind of an effect, in the order of the tag's variant indices. Drop and inner shadows share
// their payload, and so do layer and background blurs: only the index tells them apart.
struct EffectKind : std::variant<Shadow, Shadow, Blur, Blur, Noise, Texture, Glass> {
    using variant::variant;
    static constexpr std::array<std::string_view, 7> kNames = {
        "dropShadow", "innerShadow", "layerBlur", "backgroundBlur", "noise", "texture", "glass"};
    static constexpr size_t kDropShadow = 0, kInnerShadow = 1, kLayerBlur = 2, kBackgroundBlur = 3,
                            kNoise = 4, kTexture = 5, kGlass = 6;
};

struct Effect {
    EffectKind kind;
    bool visible = true;
    bool operator==(const Effect&) const = default;
};

}  // namespace corvanta::doc
