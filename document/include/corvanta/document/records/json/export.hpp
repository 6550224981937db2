// How the records of records/export.hpp read and write JSON: their descriptions for the
// mapping and the codecs built from them. Only sources that read or write those records as JSON
// include it.
#pragma once

#include "corvanta/document/records/export.hpp"
#include "corvanta/json/mapping.hpp"

namespace corvanta::json {

// Maps an export setting and the enums and records nested in it to and from JSON. The nested
// descriptions come first and a codec is built for the whole setting at the end. Enum names and
// size tags are tied to their C++ counterparts by position alone, so a reordering on one side has
// to be made on the other.
template <>
struct Describe<doc::ExportFormat> {
    static constexpr auto desc =
        unit_enum<doc::ExportFormat>("ExportFormat", "png", "jpg", "svg", "pdf", "webp", "vectorDrawable");
};
template <>
struct Describe<doc::VdCompat> {
    static constexpr auto desc = unit_enum<doc::VdCompat>("VdCompat", "bestEffort", "exact", "ignore");
};
template <>
struct Describe<doc::ExportSizeValue> {
    // One description serves the scale, width and height alternatives; the number alone does not
    // say which of them it belongs to.
    static constexpr auto desc =
        record<doc::ExportSizeValue>("ExportSizeValue", field("value", &doc::ExportSizeValue::value));
};
template <>
struct Describe<doc::ExportSize> {
    // The tags follow the variant's indices, as all three alternatives hold the same type:
    // {"by":"width","value":200} is index 1, what ExportSize::make(ExportSize::Width, 200) builds.
    static constexpr auto desc = tagged_enum<doc::ExportSize>(
        "ExportSize", "by", struct_variant<doc::ExportSizeValue>("scale", "ExportSize::Scale"),
        struct_variant<doc::ExportSizeValue>("width", "ExportSize::Width"),
        struct_variant<doc::ExportSizeValue>("height", "ExportSize::Height"));
};
template <>
struct Describe<doc::PrintSettings> {
    using P = doc::PrintSettings;
    // Nothing is skipped at this level: once print is written, a bleed of 3 brings the three false
    // flags with it.
    static constexpr auto desc =
        record<P>("PrintSettings", field("bleed", &P::bleed).def(), field("cropMarks", &P::crop_marks).def(),
                  field("bleedMarks", &P::bleed_marks).def(), field("cmyk", &P::cmyk).def());
};
template <>
struct Describe<doc::ExportSetting> {
    using S = doc::ExportSetting;
    // Each skip test has to agree with its member's initializer, or a skipped value would read
    // back as a different one. A default setting is written with size, suffix and format only, so
    // changing a default of the other members also changes what stored settings without that key
    // mean.
    static constexpr auto desc = record<S>(
        "ExportSetting", field("size", &S::size).def(), field("suffix", &S::suffix).def(),
        field("format", &S::format).def(),
        field("print", &S::print).def().skip_if(&doc::export_defaults::print_default),
        field("contentsOnly", &S::contents_only).def().skip_if(&doc::export_defaults::is_true),
        field("includeBoundingBox", &S::include_bounding_box).def().skip_if(&doc::export_defaults::is_false),
        field("svgOutlineText", &S::svg_outline_text).def().skip_if(&doc::export_defaults::is_true),
        field("svgIdAttribute", &S::svg_id_attribute).def().skip_if(&doc::export_defaults::is_false),
        field("svgSimplifyStroke", &S::svg_simplify_stroke).def().skip_if(&doc::export_defaults::is_true),
        field("vdCompat", &S::vd_compat).def().skip_if(&doc::export_defaults::vd_default));
};
CV_JSON_CODEC_ONCE(doc::ExportSetting);

}  // namespace corvanta::json
