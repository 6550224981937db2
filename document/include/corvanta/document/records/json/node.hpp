// How the records of records/node.hpp read and write JSON: their descriptions for the
// mapping and the codecs built from them (the node's own codec is declared in json/node/node_codec.hpp). Only
// sources that read or write those records as JSON include it.
#pragma once

#include "corvanta/document/records/board/json/board.hpp"
#include "corvanta/document/records/json/annotation.hpp"
#include "corvanta/document/records/json/blend.hpp"
#include "corvanta/document/records/json/effect.hpp"
#include "corvanta/document/records/json/export.hpp"
#include "corvanta/document/records/json/float_array.hpp"
#include "corvanta/document/records/json/layout.hpp"
#include "corvanta/document/records/json/node/node_codec.hpp"
#include "corvanta/document/records/json/node_kind.hpp"
#include "corvanta/document/records/json/paint.hpp"
#include "corvanta/document/records/json/prototype.hpp"
#include "corvanta/document/records/json/stroke.hpp"
#include "corvanta/document/records/json/style.hpp"
#include "corvanta/document/records/node.hpp"
#include "corvanta/json/mapping.hpp"
