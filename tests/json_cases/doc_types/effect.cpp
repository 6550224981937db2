/*
 * Registers the effect types for conformance cases by two routes. BlurType, NoiseMode, Effect and
 * the list of effects get entries whose three roads call three different readers. The other types
 * go through via_content, where each road ends in the same codec call on buffered content.
 */
#include "corvanta/document/records/json/effect.hpp"
#include "corvanta/document/records/board/json/board.hpp"
#include "corvanta/document/records/board/json/comment.hpp"
#include "corvanta/document/records/board/json/connector.hpp"
#include "corvanta/document/records/board/json/timer.hpp"
#include "corvanta/document/records/board/json/vote.hpp"
#include "corvanta/document/records/json/annotation.hpp"
#include "corvanta/document/records/json/color.hpp"
#include "corvanta/document/records/json/dev_snapshot.hpp"
#include "corvanta/document/records/json/export.hpp"
#include "corvanta/document/records/json/image.hpp"
#include "corvanta/document/records/json/image_preset.hpp"
#include "corvanta/document/records/json/layout.hpp"
#include "corvanta/document/records/json/library_links.hpp"
#include "corvanta/document/records/json/node.hpp"
#include "corvanta/document/records/json/node_kind.hpp"
#include "corvanta/document/records/json/paint.hpp"
#include "corvanta/document/records/json/prototype.hpp"
#include "corvanta/document/records/json/stroke.hpp"
#include "corvanta/document/records/json/style.hpp"
#include "corvanta/document/records/json/text.hpp"
#include "corvanta/document/records/json/variable.hpp"
#include "corvanta/document/records/json/vector.hpp"
#include "registry.hpp"

namespace corvanta::doc {

void register_effect_types(json::Registry& reg) {
    json::register_type<BlurType>(reg, "BlurType");
    json::register_type<NoiseMode>(reg, "NoiseMode");
    // On the text road this entry parses the whole input into content before the codec sees it.
    // Switching it to register_type would make the case test a direct text read instead.
    reg.add("Shadow", json::via_content<Shadow>());
    reg.add("Blur", json::via_content<Blur>());
    reg.add("Noise", json::via_content<Noise>());
    reg.add("Texture", json::via_content<Texture>());
    reg.add("Glass", json::via_content<Glass>());
    reg.add("EffectKind", json::via_content<EffectKind>());
    json::register_type<Effect>(reg, "Effect");
    // The list is read with register_type, not via_content, so its text road reads straight from
    // the text.
    json::register_type<std::vector<Effect>>(reg, "list<Effect>");
}

}  // namespace corvanta::doc
