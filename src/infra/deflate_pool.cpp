// DeflatePool and DeflateFile of zip_writer.hpp: blocks of one stream compressed side by side.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "infra/deflater.hpp"
#include "infra/zip_writer.hpp"

namespace corlen::infra {
namespace {

constexpr std::size_t k_block_bytes = 512 * 1024;
// Deflate looks back this far: a block primed with it compresses as if the stream ran on.
constexpr std::size_t k_dictionary_bytes = 32 * 1024;
// Blocks a pool holds per thread, waiting, under way or done and not yet written: enough to keep
// every thread busy while their streams write what is done.
constexpr std::size_t k_blocks_per_thread = 2;

struct Block {
    std::string input;
    std::string dictionary;  // the end of the block before, empty for the first
    bool last = false;
    // Set by the thread that compresses it, read by the stream once `done`.
    std::string output;
    std::uint32_t crc = 0;
    std::size_t size = 0;
    bool failed = false;
    bool done = false;  // under the pool's mutex
};

// One compression thread's ISA-L stream, started anew for each block.
class BlockCompressor {
  public:
    BlockCompressor() : m_level_buffer(ISAL_DEF_LVL3_DEFAULT) {}
    BlockCompressor(const BlockCompressor&) = delete;
    BlockCompressor& operator=(const BlockCompressor&) = delete;

    // A block that is not the last ends with an empty stored block (a sync flush), on a byte
    // boundary and not final, so the next block's output follows on as the same stream.
    void compress(Block& block) {
        block.size = block.input.size();
        block.crc = crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(block.input.data()),
                                    block.input.size());
        isal_deflate_init(&m_stream);
        m_stream.level = k_level;
        m_stream.level_buf = m_level_buffer.data();
        m_stream.level_buf_size = static_cast<std::uint32_t>(m_level_buffer.size());
        m_stream.gzip_flag = IGZIP_DEFLATE;
        m_stream.flush = block.last ? NO_FLUSH : SYNC_FLUSH;
        m_stream.end_of_stream = block.last ? 1 : 0;
        block.failed = (!block.dictionary.empty() &&
                        isal_deflate_set_dict(
                            &m_stream, reinterpret_cast<std::uint8_t*>(block.dictionary.data()),
                            static_cast<std::uint32_t>(block.dictionary.size())) != COMP_OK) ||
                       !run(block);
        std::string().swap(block.input);
        std::string().swap(block.dictionary);
    }

  private:
    // ISA-L's level 3: on rows of text within a few percent of the size zlib's default level
    // gives, in a tenth of its time, which a backup would spend most of its time on. Its level 2
    // is barely faster on such rows but leaves highly repetitive data (JSON documents of one
    // form) half again as large.
    static constexpr std::uint32_t k_level = 3;

    // Compresses into the thread's own buffer, kept from block to block, and copies out what came:
    // a fresh buffer per block, zeroed and faulted in page by page, cost more than compressing
    // data that compresses well.
    bool run(Block& block) {
        // Room for incompressible data and the flush marker; more is added should it not do.
        const std::size_t room = block.input.size() + block.input.size() / 8 + k_dictionary_bytes;
        if (m_output.size() < room) {
            m_output.resize(room);
        }
        m_stream.next_in = reinterpret_cast<std::uint8_t*>(block.input.data());
        m_stream.avail_in = static_cast<std::uint32_t>(block.input.size());
        std::size_t produced = 0;
        for (;;) {
            m_stream.next_out = m_output.data() + produced;
            m_stream.avail_out = static_cast<std::uint32_t>(m_output.size() - produced);
            if (isal_deflate(&m_stream) != COMP_OK) {
                return false;
            }
            produced = m_output.size() - m_stream.avail_out;
            const bool complete = m_stream.avail_in == 0 && m_stream.avail_out != 0 &&
                                  (!block.last || m_stream.internal_state.state == ZSTATE_END);
            if (complete) {
                block.output.assign(reinterpret_cast<const char*>(m_output.data()), produced);
                return true;
            }
            m_output.resize(m_output.size() + k_dictionary_bytes);
        }
    }

    isal_zstream m_stream{};
    std::vector<std::uint8_t> m_level_buffer;
    std::vector<std::uint8_t> m_output;
};

}  // namespace

struct DeflatePool::State {
    explicit State(std::size_t count)
        : budget(k_blocks_per_thread * std::max<std::size_t>(count, 1)) {
        for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
            threads.emplace_back([this](std::stop_token stop) { work(stop); });
        }
    }
    ~State() {
        {
            const std::lock_guard lock(mutex);
            stopping = true;
        }
        work_ready.notify_all();
        threads.clear();  // joins
    }

    void work(const std::stop_token&) {
        BlockCompressor compressor;
        std::unique_lock lock(mutex);
        for (;;) {
            work_ready.wait(lock, [&] { return stopping || !queue.empty(); });
            if (queue.empty()) {
                return;
            }
            const std::shared_ptr<Block> block = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            compressor.compress(*block);
            lock.lock();
            block->done = true;
            block_done.notify_all();
        }
    }

    const std::size_t budget;
    std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable block_done;  // a block is done, or one was written and left the pool
    // State below is protected by `mutex`.
    std::deque<std::shared_ptr<Block>> queue;
    std::size_t held = 0;  // blocks of all streams not yet written
    bool stopping = false;
    // Last: the threads use the members above.
    std::vector<std::jthread> threads;
};

DeflatePool::DeflatePool(std::size_t threads) : m_state(std::make_unique<State>(threads)) {}
DeflatePool::~DeflatePool() = default;

struct DeflateFile::State {
    DeflatePool::State& pool;
    std::filesystem::path path;
    UniqueFd fd;
    std::string pending;                        // the next block's input
    std::string tail;                           // the end of the block submitted last
    std::deque<std::shared_ptr<Block>> blocks;  // submitted, in order, not yet written
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    std::uint64_t compressed_size = 0;
    bool finished = false;

    error::AppError failure() const {
        return error::Io{std::make_error_code(std::errc::io_error),
                         path.string() + ": deflate failed"};
    }

    // Writes the blocks at the front that are done, in order.
    error::Result<void> write_done() {
        while (!blocks.empty()) {
            {
                const std::lock_guard lock(pool.mutex);
                if (!blocks.front()->done) {
                    return {};
                }
                --pool.held;
            }
            pool.block_done.notify_all();
            const std::shared_ptr<Block> block = std::move(blocks.front());
            blocks.pop_front();
            if (block->failed) {
                return std::unexpected(failure());
            }
            if (auto written = write_all(fd.get(), block->output, path.string()); !written) {
                return written;
            }
            compressed_size += block->output.size();
            crc = static_cast<std::uint32_t>(
                crc32_combine(crc, block->crc, static_cast<z_off_t>(block->size)));
        }
        return {};
    }

    // Waits until the front block is done, or (`for_room`) the pool has room for one more.
    void wait(bool for_room) {
        std::unique_lock lock(pool.mutex);
        pool.block_done.wait(lock, [&] {
            return blocks.empty() || blocks.front()->done || (for_room && pool.held < pool.budget);
        });
    }

    // Hands `pending` to the pool; a stream holding nothing may always hand in one block, so no
    // stream waits on the others for ever.
    error::Result<void> submit(bool last) {
        for (;;) {
            if (auto written = write_done(); !written) {
                return written;
            }
            {
                const std::lock_guard lock(pool.mutex);
                if (blocks.empty() || pool.held < pool.budget) {
                    break;
                }
            }
            wait(true);
        }
        auto block = std::make_shared<Block>();
        block->dictionary = std::move(tail);
        const std::size_t kept = std::min(pending.size(), k_dictionary_bytes);
        tail.assign(pending, pending.size() - kept, kept);
        block->input = std::move(pending);
        block->last = last;
        pending = std::string();
        pending.reserve(last ? 0 : k_block_bytes);
        {
            const std::lock_guard lock(pool.mutex);
            ++pool.held;
            pool.queue.push_back(block);
        }
        pool.work_ready.notify_one();
        blocks.push_back(std::move(block));
        return {};
    }

    // Waits for every block handed in; writes them unless `drop`.
    error::Result<void> drain(bool drop) {
        while (!blocks.empty()) {
            wait(false);
            if (drop) {
                {
                    const std::lock_guard lock(pool.mutex);
                    --pool.held;
                }
                pool.block_done.notify_all();
                blocks.pop_front();
            } else if (auto written = write_done(); !written) {
                return written;
            }
        }
        return {};
    }
};

DeflateFile::DeflateFile(std::unique_ptr<State> state) : m_state(std::move(state)) {}
DeflateFile::DeflateFile(DeflateFile&&) noexcept = default;
DeflateFile& DeflateFile::operator=(DeflateFile&&) noexcept = default;

DeflateFile::~DeflateFile() {
    if (m_state && !m_state->finished) {
        static_cast<void>(m_state->drain(true));
        m_state->fd.reset();
        ::unlink(m_state->path.c_str());
    }
}

error::Result<DeflateFile> DeflateFile::create(const std::filesystem::path& path, FileAccess access,
                                               DeflatePool& pool) {
    const bool shared = is_group_shared(path.has_parent_path() ? path.parent_path() : ".");
    const mode_t mode = new_file_mode(access, shared);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    // An existing file keeps its mode through O_TRUNC, and the mask narrows a new one.
    if (!fd || ((access == FileAccess::private_ || shared) && ::fchmod(fd.get(), mode) != 0)) {
        return std::unexpected(error::io_error_from_errno(path.string()));
    }
    auto state = std::unique_ptr<State>(new State{*pool.m_state, path, std::move(fd)});
    state->pending.reserve(k_block_bytes);
    return DeflateFile(std::move(state));
}

error::Result<void> DeflateFile::write(std::string_view data) {
    State& state = *m_state;
    state.size += data.size();
    while (!data.empty()) {
        const std::size_t taken = std::min(data.size(), k_block_bytes - state.pending.size());
        state.pending.append(data.substr(0, taken));
        data.remove_prefix(taken);
        if (state.pending.size() == k_block_bytes) {
            if (auto submitted = state.submit(false); !submitted) {
                return submitted;
            }
        }
    }
    return state.write_done();
}

error::Result<DeflatedData> DeflateFile::finish() {
    State& state = *m_state;
    auto ended = state.submit(true);
    if (ended) {
        ended = state.drain(false);
    }
    if (ended && ::close(state.fd.release()) != 0) {
        ended = std::unexpected(error::io_error_from_errno(state.path.string()));
    }
    if (!ended) {
        return std::unexpected(std::move(ended.error()));  // the destructor removes the file
    }
    state.finished = true;
    return DeflatedData{state.path, state.crc, state.size, state.compressed_size};
}

}  // namespace corlen::infra
