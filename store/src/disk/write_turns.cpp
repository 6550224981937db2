// The turns of the writes of the small files the store replaces in place (see WriteTurns).
#include <algorithm>
#include <cerrno>

#include "store_internal.hpp"

namespace corvanta::store {

std::shared_ptr<WriteTurns::Turn> WriteTurns::take(const std::shared_ptr<WriteTurns>& turns,
                                                   std::filesystem::path file) {
    std::uint64_t number = 0;
    {
        const std::lock_guard lock(turns->mutex_);
        number = ++turns->next_;
        ++turns->lines_[file].turns;
    }
    return std::make_shared<Turn>(turns, std::move(file), number);
}

void WriteTurns::end(const std::filesystem::path& file) {
    const std::lock_guard lock(mutex_);
    auto it = lines_.find(file);
    // With no turn left in line, the next one taken is later than every one that wrote.
    if (--it->second.turns == 0) lines_.erase(it);
}

WriteTurns::Turn::~Turn() {
    if (!used_) turns_->end(file_);
}

Result<void, std::string> WriteTurns::Turn::in_line(
    const std::function<Result<void, std::string>(Line&)>& body) {
    WriteTurns& t = *turns_;
    used_ = true;
    Line* line = nullptr;
    {
        // The line stays, where it is, while this turn is in it.
        const std::lock_guard lock(t.mutex_);
        line = &t.lines_.at(file_);
    }
    Result<void, std::string> written;
    {
        const std::lock_guard write_lock(line->writing);
        written = body(*line);
    }
    t.end(file_);
    return written;
}

Result<void, std::string> WriteTurns::Turn::write(std::string_view bytes, disk::FileOps& ops,
                                                  fs::DirSync dir_sync) {
    return in_line([&](Line& line) -> Result<void, std::string> {
        // A later version is in place already: nothing to write.
        if (line.latest < number_) {
            auto written = internal::write_file(ops, file_, bytes, dir_sync);
            if (written.ok()) line.latest = number_;
            return written;
        }
        if (dir_sync == fs::DirSync::Required && ops.sync_dir(file_.parent_path()) != 0) {
            // The later version's rename need not have reached the disk (not every write requires its
            // folder's sync): one that must be on the disk when it ends has the folder synced.
            return Err{fs::sys_error(errno).text};
        }
        return {};
    });
}

Result<void, std::string> WriteTurns::Turn::write_laid_out(const std::function<std::string()>& layout,
                                                           disk::FileOps& ops, fs::DirSync dir_sync) {
    return in_line([&](Line& line) {
        auto written = internal::write_file(ops, file_, layout(), dir_sync);
        if (written.ok()) line.latest = std::max(line.latest, number_);
        return written;
    });
}

Result<void, std::string> MetaWrite::run(disk::FileOps& ops, fs::DirSync dir_sync,
                                         std::optional<std::uint64_t> seq) const {
    return turn->write_laid_out(
        [&] {
            const std::lock_guard lock(out->mutex);
            if (seq) {
                out->meta.seq = *seq;
                out->named_seq = *seq;
            }
            return layout_record(out->meta);
        },
        ops, dir_sync);
}

}  // namespace corvanta::store
