// Export settings: how a layer is exported (size, file-name suffix, format and the format's options).
// They are data kept with the layer; nothing here performs an export.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace corvanta::doc {

enum class ExportFormat : std::uint8_t { Png, Jpg, Svg, Pdf, Webp, VectorDrawable };
// How exactly a vector-drawable export must match the layer.
enum class VdCompat : std::uint8_t { BestEffort, Exact, Ignore };

// The number of an export size: a scale factor, a width or a height.
struct ExportSizeValue {
    double value = 0;
    bool operator==(const ExportSizeValue&) const = default;
};

// How the exported size is chosen, by scale, width or height (alternatives in that order).
struct ExportSize : std::variant<ExportSizeValue, ExportSizeValue, ExportSizeValue> {
    using variant::variant;
    enum By : std::size_t { Scale, Width, Height };
    static ExportSize make(By by, double value) {
        switch (by) {
            case Width:
                return ExportSize(std::in_place_index<Width>, ExportSizeValue{value});
            case Height:
                return ExportSize(std::in_place_index<Height>, ExportSizeValue{value});
            default:
                return ExportSize(std::in_place_index<Scale>, ExportSizeValue{value});
        }
    }
    By by() const { return static_cast<By>(index()); }
    double value() const {
        return std::visit([](const ExportSizeValue& v) { return v.value; },
                          static_cast<const variant&>(*this));
    }
    bool operator==(const ExportSize& o) const {
        return static_cast<const variant&>(*this) == static_cast<const variant&>(o);
    }
};

struct PrintSettings {
    double bleed = 0;
    bool crop_marks = false;
    bool bleed_marks = false;
    bool cmyk = false;
    bool operator==(const PrintSettings&) const = default;
    // At their defaults when the bleed is 0 (-0 included, NaN not) and no flag is set.
    bool is_default() const { return bleed == 0 && !crop_marks && !bleed_marks && !cmyk; }
};

struct ExportSetting {
    ExportSize size = ExportSize::make(ExportSize::Scale, 1.0);
    std::string suffix;
    ExportFormat format = ExportFormat::Png;
    PrintSettings print;
    bool contents_only = true;
    bool include_bounding_box = false;
    bool svg_outline_text = true;
    bool svg_id_attribute = false;
    bool svg_simplify_stroke = true;
    VdCompat vd_compat = VdCompat::BestEffort;
    bool operator==(const ExportSetting&) const = default;
};

namespace export_defaults {
inline bool is_true(const bool& b) {
    return b;
}
inline bool is_false(const bool& b) {
    return !b;
}
inline bool print_default(const PrintSettings& p) {
    return p.is_default();
}
inline bool vd_default(const VdCompat& v) {
    return v == VdCompat::BestEffort;
}
}  // namespace export_defaults

}  // namespace corvanta::doc
