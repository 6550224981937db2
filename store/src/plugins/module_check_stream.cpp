// Validation of a module as it is read: every section and instruction goes straight from the binary
// reader into the library's validator, so nothing of the module is kept but the validator's own tables
// (types, one signature per function, the current function's locals and type stack). The in-memory form
// of the whole module (some 80 bytes per byte of module) is never built.
//
// The road is conservative: it accepts a module only when every part of it went through the validator
// as the full validation would have taken it. Whatever it can't vouch for (a construct it doesn't feed,
// an instruction it didn't see, a name naming something not yet declared) makes the module "not
// proven", and the caller then decides with the full validation.
#include <wabt/binary-reader-nop.h>
#include <wabt/binary-reader.h>
#include <wabt/error-formatter.h>
#include <wabt/feature.h>
#include <wabt/shared-validator.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "corvanta/store/plugins/module_check.hpp"
#include "module_check_internal.hpp"

namespace corvanta::store::plugins {

namespace {

using wabt::Index;
using wabt::Location;
using wabt::Opcode;
using wabt::Type;
using wabt::Var;

// What a validation keeps per function: the signature, copied (two vectors and an index, plus the
// types themselves). A module's few bytes can name a signature of a million types for each of a million
// functions: this is counted before anything is kept, and held to the validation's budget.
constexpr std::uint64_t kFunctionOverhead = 96;

// The binary reader calls these methods in module order, and a returned error ends the reading.
// Three sticky flags keep the reasons for stopping apart: `proven_` falls when this road gives up,
// `failed_` rises when the validator refuses something, `over_memory_` rises when the signatures
// outgrow the budget. The counters mirror the module's index spaces, and the expression state
// checks that each instruction reached the validator.
class StreamingCheck final : public wabt::BinaryReaderNop {
  public:
    using Result = wabt::Result;

    // The validator and `OnError` append to the same list, so validation and reading errors stand
    // in the order they were found. The list belongs to the caller and must outlive this object.
    // The features must be those given to the reader, or the two would judge different languages.
    StreamingCheck(wabt::Errors* errors, const wabt::Features& features, std::uint64_t memory_limit)
        : errors_(errors), validator_(errors, wabt::ValidateOptions(features)), memory_limit_(memory_limit) {}

    // True when every part of the module went through the validator.
    bool proven() const { return proven_ && !failed_ && !over_memory_; }
    // Kept apart from `proven()` because running over the budget says nothing about the module's
    // validity.
    bool over_memory() const { return over_memory_; }

    // Returning true tells the reader the error has been taken care of, so it doesn't print it
    // itself.
    bool OnError(const wabt::Error& error) override {
        errors_->push_back(error);
        return true;
    }

    // ------------------------------------------------------------ module and sections

    Result EndModule() override {
        // Code is checked against the data count the module declares; the full reading checks it against
        // the segments that are there, so a module whose code names segments it doesn't hold is left to
        // it.
        if (data_used_ > data_segments_) return unproven();
        // The comparison above has to wait until here because the data section follows the code
        // section. With `memory.init` naming segment 2, `data_used_` is 3, and a module that holds
        // only two segments stops before this line.
        return check(validator_.EndModule());
    }

    // `rfind` with position 0 matches only at the start, so it is a prefix test. Custom sections
    // with other names go on, including the name section, whose entries arrive through the name
    // callbacks below.
    Result BeginCustomSection(Index, wabt::Offset, std::string_view name) override {
        // Sections of object files, which the full reading attaches to what they name.
        if (name == "linking" || name.rfind("reloc.", 0) == 0 || name.rfind("dylink", 0) == 0)
            return unproven();
        return Result::Ok;
    }

    Result OnFuncType(Index index, Index param_count, Type* param_types, Index result_count,
                      Type* result_types) override {
        // `type_sizes_` is looked up by type index, so entries have to arrive as 0, 1, 2 and so
        // on. A gap or repeat would charge later functions for the wrong signature.
        if (index != types_) return unproven();
        ++types_;
        // Widened before adding, since the sum of two 32-bit counts may not fit in 32 bits. A type
        // with three parameters and one result is stored as 4.
        type_sizes_.push_back(static_cast<std::uint64_t>(param_count) + result_count);
        return check(
            validator_.OnFuncType(loc(), param_count, param_types, result_count, result_types, index));
    }
    Result OnStructType(Index, Index, wabt::TypeMut*) override { return unproven(); }
    Result OnArrayType(Index, wabt::TypeMut) override { return unproven(); }

    // Imported functions take the first function indices and the module's own follow, so both
    // callbacks advance the same `funcs_` and check against it.
    Result OnImportFunc(Index, std::string_view, std::string_view, Index func_index,
                        Index sig_index) override {
        if (func_index != funcs_) return unproven();
        // The charge comes before the validator copies the signature, so a function that would
        // break the budget is never kept. The error bypasses `check()` on purpose: `failed_` stays
        // for what the validator refuses.
        if (wabt::Failed(add_function(sig_index))) return Result::Error;
        return check(validator_.OnFunction(loc(), var(sig_index)));
    }
    Result OnImportTable(Index, std::string_view, std::string_view, Index, Type elem_type,
                         const wabt::Limits* limits) override {
        ++tables_;
        return check(validator_.OnTable(loc(), elem_type, *limits));
    }
    Result OnImportMemory(Index, std::string_view, std::string_view, Index,
                          const wabt::Limits* limits) override {
        ++memories_;
        return check(validator_.OnMemory(loc(), *limits));
    }
    Result OnImportGlobal(Index, std::string_view, std::string_view, Index, Type type,
                          bool mutable_) override {
        ++globals_;
        return check(validator_.OnGlobalImport(loc(), type, mutable_));
    }
    Result OnImportTag(Index, std::string_view, std::string_view, Index, Index) override {
        return unproven();
    }

    Result OnFunction(Index index, Index sig_index) override {
        if (index != funcs_) return unproven();
        if (wabt::Failed(add_function(sig_index))) return Result::Error;
        return check(validator_.OnFunction(loc(), var(sig_index)));
    }

    Result OnTable(Index, Type elem_type, const wabt::Limits* limits) override {
        ++tables_;
        return check(validator_.OnTable(loc(), elem_type, *limits));
    }
    Result OnMemory(Index, const wabt::Limits* limits) override {
        ++memories_;
        return check(validator_.OnMemory(loc(), *limits));
    }

    // The type is remembered because the callback that opens the initializer carries only an
    // index, while the validator needs to know what type the expression must leave.
    Result BeginGlobal(Index, Type type, bool mutable_) override {
        ++globals_;
        global_type_ = type;
        return check(validator_.OnGlobal(loc(), type, mutable_));
    }
    Result BeginGlobalInitExpr(Index) override { return begin_init(global_type_); }
    Result EndGlobalInitExpr(Index) override { return end_init(); }

    Result OnTagType(Index, Index) override { return unproven(); }

    Result OnExport(Index, wabt::ExternalKind kind, Index item_index, std::string_view name) override {
        return check(validator_.OnExport(loc(), kind, var(item_index), name));
    }

    Result OnStartFunction(Index func_index) override {
        return check(validator_.OnStart(loc(), var(func_index)));
    }

    Result BeginElemSegment(Index, Index table_index, uint8_t flags) override {
        ++elem_segments_;
        wabt::SegmentKind kind = wabt::SegmentKind::Active;
        // `SegDeclared` contains the `SegPassive` bit along with another, so it must be tested
        // first and with all its bits. Flags of 3 give Declared, 1 gives Passive, and 0 or 2 give
        // Active. In the opposite order a declared segment would pass for a passive one.
        if ((flags & wabt::SegDeclared) == wabt::SegDeclared)
            kind = wabt::SegmentKind::Declared;
        else if (flags & wabt::SegPassive)
            kind = wabt::SegmentKind::Passive;
        return check(validator_.OnElemSegment(loc(), var(table_index), kind));
    }
    // The initializer of an active segment is its offset in the table, checked here as an i32
    // expression. Data segments do the same for their offset in memory.
    Result BeginElemSegmentInitExpr(Index) override { return begin_init(Type::I32); }
    Result EndElemSegmentInitExpr(Index) override { return end_init(); }
    Result OnElemSegmentElemType(Index, Type elem_type) override {
        return check(validator_.OnElemSegmentElemType(loc(), elem_type));
    }
    Result OnElemSegmentElemExpr_RefNull(Index, Type type) override {
        return check(validator_.OnElemSegmentElemExpr_RefNull(loc(), type));
    }
    Result OnElemSegmentElemExpr_RefFunc(Index, Index func_index) override {
        return check(validator_.OnElemSegmentElemExpr_RefFunc(loc(), var(func_index)));
    }

    // The declared count comes before the code, so the validator can check segment numbers while
    // the segments themselves are still unread. `data_segments_` counts the real ones as they
    // arrive, and `EndModule` compares the code's use against that.
    Result OnDataCount(Index count) override {
        validator_.OnDataCount(count);
        return Result::Ok;
    }
    Result BeginDataSegment(Index, Index memory_index, uint8_t flags) override {
        ++data_segments_;
        const auto kind = (flags & wabt::SegPassive) ? wabt::SegmentKind::Passive : wabt::SegmentKind::Active;
        return check(validator_.OnDataSegment(loc(), var(memory_index), kind));
    }
    Result BeginDataSegmentInitExpr(Index) override { return begin_init(Type::I32); }
    Result EndDataSegmentInitExpr(Index) override { return end_init(); }

    // ------------------------------------------------------------ names

    // The full reading attaches names to what they name and refuses a name for something that isn't
    // there; here a name is taken only for something already declared.
    Result OnFunctionName(Index index, std::string_view) override {
        // `funcs_` holds what has been declared so far, so with three functions read, index 2 is
        // taken and index 3 is not. A name section placed ahead of the functions it names
        // therefore ends as not proven, even if the full reading would take it.
        return index < funcs_ ? ok() : unproven();
    }
    Result OnLocalNameLocalCount(Index index, Index) override { return index < funcs_ ? ok() : unproven(); }
    Result OnLocalName(Index index, Index, std::string_view) override {
        return index < funcs_ ? ok() : unproven();
    }
    // Each kind of name is held against the counter of its own index space. Module and label names
    // have no such counter and pass as they are; a kind not listed here falls to the default and
    // leaves the module to the full validation.
    Result OnNameEntry(wabt::NameSectionSubsection type, Index index, std::string_view) override {
        using S = wabt::NameSectionSubsection;
        switch (type) {
            case S::Module:
            case S::Label:
                return ok();
            case S::Function:
            case S::Local:
                return index < funcs_ ? ok() : unproven();
            case S::Type:
                return index < types_ ? ok() : unproven();
            case S::Table:
                return index < tables_ ? ok() : unproven();
            case S::Memory:
                return index < memories_ ? ok() : unproven();
            case S::Global:
                return index < globals_ ? ok() : unproven();
            case S::ElemSegment:
                return index < elem_segments_ ? ok() : unproven();
            case S::DataSegment:
                return index < data_segments_ ? ok() : unproven();
            default:
                return unproven();
        }
    }

    // ------------------------------------------------------------ code

    Result BeginFunctionBody(Index index, wabt::Offset) override {
        // Bodies and initializers share one set of expression state, so they can't overlap.
        // Starting one inside the other would wipe the depth and the pending instruction of the
        // first.
        if (in_body_ || in_init_) return unproven();
        in_body_ = true;
        start_expr();
        return check(validator_.BeginFunctionBody(loc(), index));
    }
    Result OnLocalDecl(Index, Index count, Type type) override {
        return check(validator_.OnLocalDecl(loc(), count, type));
    }
    Result EndFunctionBody(Index) override {
        // A body may close only after its last `end` was seen, with no block open and no
        // instruction waiting for its own call. Otherwise the validator would be closing an
        // expression it had only partly received.
        if (!in_body_ || !finished_expr()) return unproven();
        in_body_ = false;
        return check(validator_.EndFunctionBody(loc()));
    }

    // Every instruction comes with `OnOpcode` first and then its own call; an instruction whose own call
    // never came is one this road doesn't feed.
    Result OnOpcode(Opcode) override {
        // `pending_` still being set means the previous instruction fell through to the base
        // class, which accepts it silently. The next opcode exposes it, and since every expression
        // closes with an `end` opcode, even the last real instruction is covered. Instructions
        // after the closing `end`, or outside any body or initializer, are turned away too.
        if (pending_ || ended_ || !(in_body_ || in_init_)) return unproven();
        pending_ = true;
        return Result::Ok;
    }

    Result OnBinaryExpr(Opcode op) override { return instr(validator_.OnBinary(loc(), op)); }
    Result OnCompareExpr(Opcode op) override { return instr(validator_.OnCompare(loc(), op)); }
    Result OnConvertExpr(Opcode op) override { return instr(validator_.OnConvert(loc(), op)); }
    Result OnUnaryExpr(Opcode op) override { return instr(validator_.OnUnary(loc(), op)); }
    Result OnTernaryExpr(Opcode op) override { return instr(validator_.OnTernary(loc(), op)); }

    // The validator call is evaluated first, as an argument, and `open` then records the new
    // nesting level and settles the pending opcode. The block's `end` takes the level back in
    // `OnEndExpr`.
    Result OnBlockExpr(Type sig) override { return open(validator_.OnBlock(loc(), sig)); }
    Result OnLoopExpr(Type sig) override { return open(validator_.OnLoop(loc(), sig)); }
    Result OnIfExpr(Type sig) override { return open(validator_.OnIf(loc(), sig)); }
    Result OnElseExpr() override {
        // At depth 0 no block is open here, so the `else` has no `if` to belong to. Otherwise the
        // depth stays as it is, because `else` switches arms inside the same block.
        if (depth_ == 0) return unproven();
        return instr(validator_.OnElse(loc()));
    }
    // Depth tells a block's `end` from the expression's own. For `block nop end end` it goes 0, 1,
    // 0: the first `end` is passed to the validator, and the second finds depth 0 and sets
    // `ended_`.
    Result OnEndExpr() override {
        if (depth_ == 0) {
            // The end of the function body or initializer: the validator takes it with its end.
            ended_ = true;
            // The opcode still has to be settled, or `finished_expr()` would see it pending and
            // refuse the body or initializer.
            return instr(Result::Ok);
        }
        --depth_;
        return instr(validator_.OnEnd(loc()));
    }

    Result OnBrExpr(Index depth) override { return instr(validator_.OnBr(loc(), var(depth))); }
    Result OnBrIfExpr(Index depth) override { return instr(validator_.OnBrIf(loc(), var(depth))); }
    Result OnBrTableExpr(Index num_targets, Index* target_depths, Index default_target_depth) override {
        // One opcode leads to several validator calls here. Their results are gathered with `|=`,
        // where one error sticks, and `instr` is called once at the end because the opcode can be
        // settled only once.
        Result r = validator_.BeginBrTable(loc());
        for (Index i = 0; i < num_targets; ++i)
            r |= validator_.OnBrTableTarget(loc(), var(target_depths[i]));
        r |= validator_.OnBrTableTarget(loc(), var(default_target_depth));
        r |= validator_.EndBrTable(loc());
        return instr(r);
    }
    Result OnCallExpr(Index func_index) override { return instr(validator_.OnCall(loc(), var(func_index))); }
    Result OnCallIndirectExpr(Index sig_index, Index table_index) override {
        return instr(validator_.OnCallIndirect(loc(), var(sig_index), var(table_index)));
    }
    Result OnReturnExpr() override { return instr(validator_.OnReturn(loc())); }
    Result OnUnreachableExpr() override { return instr(validator_.OnUnreachable(loc())); }
    Result OnNopExpr() override { return instr(validator_.OnNop(loc())); }
    Result OnDropExpr() override { return instr(validator_.OnDrop(loc())); }
    Result OnSelectExpr(Index result_count, Type* result_types) override {
        return instr(validator_.OnSelect(loc(), result_count, result_types));
    }

    Result OnI32ConstExpr(uint32_t) override { return instr(validator_.OnConst(loc(), Type::I32)); }
    Result OnI64ConstExpr(uint64_t) override { return instr(validator_.OnConst(loc(), Type::I64)); }
    Result OnF32ConstExpr(uint32_t) override { return instr(validator_.OnConst(loc(), Type::F32)); }
    Result OnF64ConstExpr(uint64_t) override { return instr(validator_.OnConst(loc(), Type::F64)); }
    Result OnV128ConstExpr(v128) override { return instr(validator_.OnConst(loc(), Type::V128)); }

    Result OnLocalGetExpr(Index i) override { return instr(validator_.OnLocalGet(loc(), var(i))); }
    Result OnLocalSetExpr(Index i) override { return instr(validator_.OnLocalSet(loc(), var(i))); }
    Result OnLocalTeeExpr(Index i) override { return instr(validator_.OnLocalTee(loc(), var(i))); }
    Result OnGlobalGetExpr(Index i) override { return instr(validator_.OnGlobalGet(loc(), var(i))); }
    Result OnGlobalSetExpr(Index i) override { return instr(validator_.OnGlobalSet(loc(), var(i))); }

    // The binary holds the alignment as a power of two and the validator wants it in bytes, so 2
    // becomes 4. Shifting a 64-bit value by 64 or more is undefined in C++, hence the bound;
    // smaller but still absurd alignments are left for the validator to judge. The other memory
    // accesses below follow the same pattern.
    Result OnLoadExpr(Opcode op, Index memidx, wabt::Address align_log2, wabt::Address) override {
        if (align_log2 >= 64) return unproven();
        return instr(validator_.OnLoad(loc(), op, var(memidx), wabt::Address{1} << align_log2));
    }
    Result OnStoreExpr(Opcode op, Index memidx, wabt::Address align_log2, wabt::Address) override {
        if (align_log2 >= 64) return unproven();
        return instr(validator_.OnStore(loc(), op, var(memidx), wabt::Address{1} << align_log2));
    }
    Result OnLoadSplatExpr(Opcode op, Index memidx, wabt::Address align_log2, wabt::Address) override {
        if (align_log2 >= 64) return unproven();
        return instr(validator_.OnLoadSplat(loc(), op, var(memidx), wabt::Address{1} << align_log2));
    }
    Result OnLoadZeroExpr(Opcode op, Index memidx, wabt::Address align_log2, wabt::Address) override {
        if (align_log2 >= 64) return unproven();
        return instr(validator_.OnLoadZero(loc(), op, var(memidx), wabt::Address{1} << align_log2));
    }
    Result OnSimdLoadLaneExpr(Opcode op, Index memidx, wabt::Address align_log2, wabt::Address,
                              uint64_t lane) override {
        if (align_log2 >= 64) return unproven();
        return instr(validator_.OnSimdLoadLane(loc(), op, var(memidx), wabt::Address{1} << align_log2, lane));
    }
    Result OnSimdStoreLaneExpr(Opcode op, Index memidx, wabt::Address align_log2, wabt::Address,
                               uint64_t lane) override {
        if (align_log2 >= 64) return unproven();
        return instr(
            validator_.OnSimdStoreLane(loc(), op, var(memidx), wabt::Address{1} << align_log2, lane));
    }
    Result OnSimdLaneOpExpr(Opcode op, uint64_t lane) override {
        return instr(validator_.OnSimdLaneOp(loc(), op, lane));
    }
    Result OnSimdShuffleOpExpr(Opcode op, v128 lanes) override {
        return instr(validator_.OnSimdShuffleOp(loc(), op, lanes));
    }

    Result OnMemorySizeExpr(Index memidx) override {
        return instr(validator_.OnMemorySize(loc(), var(memidx)));
    }
    Result OnMemoryGrowExpr(Index memidx) override {
        return instr(validator_.OnMemoryGrow(loc(), var(memidx)));
    }
    Result OnMemoryFillExpr(Index memidx) override {
        return instr(validator_.OnMemoryFill(loc(), var(memidx)));
    }
    Result OnMemoryCopyExpr(Index src, Index dst) override {
        return instr(validator_.OnMemoryCopy(loc(), var(src), var(dst)));
    }
    Result OnMemoryInitExpr(Index segment, Index memidx) override {
        // Keeps one past the highest segment named, so that 0 can mean none. The addition is done
        // in 64 bits because the largest 32-bit index plus one would wrap to 0 and look like no
        // use at all.
        data_used_ = std::max<std::uint64_t>(data_used_, std::uint64_t{segment} + 1);
        return instr(validator_.OnMemoryInit(loc(), var(segment), var(memidx)));
    }
    Result OnDataDropExpr(Index segment) override {
        data_used_ = std::max<std::uint64_t>(data_used_, std::uint64_t{segment} + 1);
        return instr(validator_.OnDataDrop(loc(), var(segment)));
    }

    Result OnTableGetExpr(Index t) override { return instr(validator_.OnTableGet(loc(), var(t))); }
    Result OnTableSetExpr(Index t) override { return instr(validator_.OnTableSet(loc(), var(t))); }
    Result OnTableGrowExpr(Index t) override { return instr(validator_.OnTableGrow(loc(), var(t))); }
    Result OnTableSizeExpr(Index t) override { return instr(validator_.OnTableSize(loc(), var(t))); }
    Result OnTableFillExpr(Index t) override { return instr(validator_.OnTableFill(loc(), var(t))); }
    Result OnTableCopyExpr(Index dst, Index src) override {
        return instr(validator_.OnTableCopy(loc(), var(dst), var(src)));
    }
    Result OnTableInitExpr(Index segment, Index table) override {
        return instr(validator_.OnTableInit(loc(), var(segment), var(table)));
    }
    Result OnElemDropExpr(Index segment) override {
        return instr(validator_.OnElemDrop(loc(), var(segment)));
    }

    Result OnRefFuncExpr(Index func_index) override {
        return instr(validator_.OnRefFunc(loc(), var(func_index)));
    }
    Result OnRefNullExpr(Type type) override { return instr(validator_.OnRefNull(loc(), type)); }
    Result OnRefIsNullExpr() override { return instr(validator_.OnRefIsNull(loc())); }

    // Instructions of features the reading refuses by default: never fed, so never proven.
    Result OnAtomicLoadExpr(Opcode, Index, wabt::Address, wabt::Address) override { return unproven(); }
    Result OnAtomicStoreExpr(Opcode, Index, wabt::Address, wabt::Address) override { return unproven(); }
    Result OnAtomicRmwExpr(Opcode, Index, wabt::Address, wabt::Address) override { return unproven(); }
    Result OnAtomicRmwCmpxchgExpr(Opcode, Index, wabt::Address, wabt::Address) override { return unproven(); }
    Result OnAtomicWaitExpr(Opcode, Index, wabt::Address, wabt::Address) override { return unproven(); }
    Result OnAtomicFenceExpr(uint32_t) override { return unproven(); }
    Result OnAtomicNotifyExpr(Opcode, Index, wabt::Address, wabt::Address) override { return unproven(); }
    Result OnCallRefExpr() override { return unproven(); }
    Result OnReturnCallExpr(Index) override { return unproven(); }
    Result OnReturnCallIndirectExpr(Index, Index) override { return unproven(); }
    Result OnTryExpr(Type) override { return unproven(); }
    Result OnCatchExpr(Index) override { return unproven(); }
    Result OnCatchAllExpr() override { return unproven(); }
    Result OnDelegateExpr(Index) override { return unproven(); }
    Result OnThrowExpr(Index) override { return unproven(); }
    Result OnRethrowExpr(Index) override { return unproven(); }

  private:
    // The offset is the reader's current position, which is what places an error in the binary
    // report. Without a reader state the offset is 0.
    Location loc() const { return Location(state != nullptr ? state->offset : 0); }
    Var var(Index index) const { return Var(index, loc()); }

    static Result ok() { return Result::Ok; }

    // Stops the reading: the full validation decides this module.
    Result unproven() {
        proven_ = false;
        return Result::Error;
    }
    // Records a refusal and hands the result back unchanged, so callers can return it straight to
    // the reader.
    Result check(Result r) {
        if (wabt::Failed(r)) failed_ = true;
        return r;
    }
    // Settles the opcode announced by `OnOpcode`. A call with nothing pending means opcodes and
    // instruction calls are out of step, and then the count of what was fed can no longer be
    // relied on.
    Result instr(Result r) {
        if (!pending_) return unproven();
        pending_ = false;
        return check(r);
    }
    Result open(Result r) {
        ++depth_;
        return instr(r);
    }

    // Must run before the first opcode of each expression: `ended_` stays set after the previous
    // one, and `OnOpcode` would refuse everything that follows.
    void start_expr() {
        depth_ = 0;
        pending_ = false;
        ended_ = false;
    }
    bool finished_expr() const { return !pending_ && ended_ && depth_ == 0; }

    // Globals, element offsets and data offsets all pass through this pair. `type` is what the
    // expression must produce, and `in_init_` is what lets `OnOpcode` take instructions outside a
    // function body.
    Result begin_init(Type type) {
        if (in_body_ || in_init_) return unproven();
        in_init_ = true;
        start_expr();
        return check(validator_.BeginInitExpr(loc(), type));
    }
    Result end_init() {
        if (!in_init_ || !finished_expr()) return unproven();
        in_init_ = false;
        return check(validator_.EndInitExpr());
    }

    // Counts what the validator keeps for one more function; over the limit the validation stops as
    // the server's fault.
    Result add_function(Index sig_index) {
        // Counted before the budget is tested, and used both as the next expected function index
        // and as the bound for names.
        ++funcs_;
        std::uint64_t size = kFunctionOverhead;
        // An index with no type behind it is charged the overhead alone; refusing it is left to
        // the validator, which is called next. A signature of four types costs 96 plus four times
        // `sizeof(Type)`.
        if (sig_index < type_sizes_.size()) size += type_sizes_[sig_index] * sizeof(Type);
        kept_ += size;
        // Reaching the limit exactly is allowed. As the test runs for each function, the total can
        // pass the limit by no more than one function's charge before the reading stops.
        if (kept_ > memory_limit_) {
            over_memory_ = true;
            return Result::Error;
        }
        return Result::Ok;
    }

    wabt::Errors* errors_;
    wabt::SharedValidator validator_;
    std::uint64_t memory_limit_;
    std::uint64_t kept_ = 0;
    // Parameters plus results of each function type, by type index. It lets `add_function` price a
    // signature without asking the validator.
    std::vector<std::uint64_t> type_sizes_;
    bool proven_ = true;
    bool failed_ = false;
    bool over_memory_ = false;

    Index types_ = 0;
    Index funcs_ = 0;
    Index tables_ = 0;
    Index memories_ = 0;
    Index globals_ = 0;
    Index elem_segments_ = 0;
    Index data_segments_ = 0;
    std::uint64_t data_used_ = 0;  // one past the highest data segment named by code
    Type global_type_ = Type::Void;

    bool in_body_ = false;
    bool in_init_ = false;
    // Blocks open inside the current expression, not counting the expression itself.
    Index depth_ = 0;
    bool pending_ = false;
    bool ended_ = false;
};

// What the reading of a module shows before its in-memory form is built: the reading's own first error,
// what a validation keeps of its function signatures, and whether an initializer expression leaves a
// block open (the library's in-memory reading then files what follows into that block and ends the
// process on an assertion).
class PreScan final : public wabt::BinaryReaderNop {
  public:
    using Result = wabt::Result;

    // Collected rather than acted on; `findings()` picks out the first real error afterwards.
    bool OnError(const wabt::Error& error) override {
        errors_.push_back(error);
        return true;
    }
    Result OnFuncType(Index, Index param_count, Type*, Index result_count, Type*) override {
        sizes_.push_back(static_cast<std::uint64_t>(param_count) + result_count);
        return Result::Ok;
    }
    Result OnImportFunc(Index, std::string_view, std::string_view, Index, Index sig_index) override {
        return add(sig_index);
    }
    // Imported and own functions are charged alike, since a validation keeps a signature for both.
    Result OnFunction(Index, Index sig_index) override { return add(sig_index); }

    Result BeginGlobalInitExpr(Index) override { return begin_init(); }
    Result EndGlobalInitExpr(Index) override { return end_init(); }
    Result BeginElemSegmentInitExpr(Index) override { return begin_init(); }
    Result EndElemSegmentInitExpr(Index) override { return end_init(); }
    Result BeginDataSegmentInitExpr(Index) override { return begin_init(); }
    Result EndDataSegmentInitExpr(Index) override { return end_init(); }
    Result OnBlockExpr(Type) override { return open(); }
    Result OnLoopExpr(Type) override { return open(); }
    Result OnIfExpr(Type) override { return open(); }
    Result OnTryExpr(Type) override { return open(); }
    Result OnEndExpr() override {
        // Blocks in function bodies aren't counted, so their ends are ignored as well. At depth 0
        // this is the initializer's own `end`, and going lower would wrap the unsigned counter.
        if (in_init_ && depth_ > 0) --depth_;
        return Result::Ok;
    }

    ScanFindings findings() const {
        ScanFindings f;
        f.signature_bytes = bytes_;
        // The second test catches a reading that broke off inside an initializer: `end_init` never
        // ran, so the open block shows only in `depth_`.
        f.open_initializer = open_initializer_ || depth_ > 0;
        for (const wabt::Error& e : errors_)
            if (e.error_level == wabt::ErrorLevel::Error) {
                // The list is formatted only once an entry of error level is known to be there, so
                // warnings alone leave `reading_error` empty. The whole list is formatted in one
                // go, which is why the loop ends here.
                f.reading_error =
                    first_error(wabt::FormatErrorsToString(errors_, wabt::Location::Type::Binary));
                break;
            }
        return f;
    }

  private:
    Result add(Index sig_index) {
        // The same price as in `StreamingCheck::add_function`, but with no limit: the total is
        // reported and the comparison is left to whoever reads the findings. The two formulas must
        // change together.
        bytes_ += kFunctionOverhead + (sig_index < sizes_.size() ? sizes_[sig_index] * sizeof(Type) : 0);
        return Result::Ok;
    }
    Result begin_init() {
        if (depth_ > 0) open_initializer_ = true;
        in_init_ = true;
        depth_ = 0;
        return Result::Ok;
    }
    // For an initializer that reads `block block end`, the depth goes 1, 2, 1, and the 1 left here
    // marks it as open. The mark is never cleared, so one such initializer settles it for the
    // module.
    Result end_init() {
        if (depth_ > 0) open_initializer_ = true;
        in_init_ = false;
        depth_ = 0;
        return Result::Ok;
    }
    Result open() {
        if (in_init_) ++depth_;
        return Result::Ok;
    }

    wabt::Errors errors_;
    std::vector<std::uint64_t> sizes_;
    std::uint64_t bytes_ = 0;
    bool in_init_ = false;
    std::uint64_t depth_ = 0;
    bool open_initializer_ = false;
};

}  // namespace

// Small modules are held to their share by size and large ones to `memory_limit`. The size is
// widened before multiplying so that the product isn't cut where `size_t` has 32 bits. An empty
// module gets a budget of 0.
std::uint64_t validation_budget(std::size_t module_bytes, std::uint64_t memory_limit) {
    const std::uint64_t per_size =
        static_cast<std::uint64_t>(module_bytes) * ValidatorLimits::kBytesPerModuleByte;
    return std::min(per_size, memory_limit);
}

ScanFindings scan_module(std::span<const std::uint8_t> module) {
    // Read as the in-memory reading reads it, so that its first error is the same.
    const wabt::Features features;
    // No log stream, then three switches: read the names, stop at the first error, and treat an
    // error in a custom section as an error of the module. `validate_streaming` uses the same
    // settings, so both readings stop over the same things.
    const wabt::ReadBinaryOptions options(features, nullptr, true, true, true);
    PreScan scan;
    (void)wabt::ReadBinary(module.data(), module.size(), &scan, options);
    // The read result is dropped because failures have already reached the scan through `OnError`.
    // After a failed reading the findings cover the part before the stop.
    return scan.findings();
}

ModuleVerdict validate_streaming(std::span<const std::uint8_t> module, std::uint64_t memory_limit) {
    const wabt::Features features;
    const wabt::ReadBinaryOptions options(features, nullptr, true, true, true);
    // Declared before the check, which keeps a pointer to it, so it is destroyed later.
    wabt::Errors errors;
    const std::uint64_t budget = validation_budget(module.size(), memory_limit);
    StreamingCheck check(&errors, features, budget);
    const wabt::Result read = wabt::ReadBinary(module.data(), module.size(), &check, options);
    // Asked first, because running over the budget also makes the reading fail. Further down it
    // would come out as an invalid module instead of a fault.
    if (check.over_memory())
        return ModuleVerdict::fault("checking it would take more than " + describe_amount(budget) +
                                    " of memory");
    // Both are needed: the reader has to reach the end, and nothing may have been given up or
    // refused on the way. The verdict below covers a refusal and a module merely not proven alike,
    // so on its own it doesn't show that the module is wrong.
    if (wabt::Succeeded(read) && check.proven()) return ModuleVerdict::valid();
    return ModuleVerdict::invalid(
        first_error(wabt::FormatErrorsToString(errors, wabt::Location::Type::Binary)));
}

}  // namespace corvanta::store::plugins
