#include "corvanta/doc/json_registry.hpp"

#include "corvanta/doc/color.hpp"
#include "corvanta/doc/effect.hpp"
#include "corvanta/doc/image.hpp"
#include "corvanta/doc/paint.hpp"
#include "corvanta/doc/prototype.hpp"
#include "corvanta/doc/stroke.hpp"
#include "corvanta/doc/style.hpp"
#include "corvanta/doc/text.hpp"
#include "corvanta/doc/variable.hpp"
#include "corvanta/doc/vector.hpp"

namespace corvanta::doc {

void register_records_types(json::Registry& reg);
void register_board_types(json::Registry& reg);

// Each module of the document JSON form registers its types here.
void register_json_types(json::Registry& reg) {
    register_color_types(reg);
    register_paint_types(reg);
    register_stroke_types(reg);
    register_effect_types(reg);
    register_vector_types(reg);
    register_text_types(reg);
    register_style_types(reg);
    register_variable_types(reg);
    register_image_types(reg);
    register_prototype_types(reg);
    register_records_types(reg);
    register_board_types(reg);
}

}  // namespace corvanta::doc
