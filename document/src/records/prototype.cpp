#include "corvanta/document/records/prototype.hpp"


namespace corvanta::doc {

Color default_prototype_background() {
    const float grey = 30.0f / 255.0f;
    return {grey, grey, grey, 1.0f};
}


}  // namespace corvanta::doc
