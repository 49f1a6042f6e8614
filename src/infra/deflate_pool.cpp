// DeflatePool and DeflateFile of zip_writer.hpp: blocks of one stream compressed side by side.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fcntl.h>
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
constexpr int k_memory_level = 8;  // zlib's default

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

// One compression thread's zlib stream, reset for each block.
class BlockCompressor {
  public:
    BlockCompressor() {
        m_ready =
            deflateInit2(&m_stream, k_zip_deflate_level, Z_DEFLATED, k_raw_deflate_window_bits,
                         k_memory_level, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    BlockCompressor(const BlockCompressor&) = delete;
    BlockCompressor& operator=(const BlockCompressor&) = delete;
    ~BlockCompressor() {
        if (m_ready) {
            deflateEnd(&m_stream);
        }
    }

    // A block that is not the last ends with an empty stored block (a sync flush), on a byte
    // boundary and not final, so the next block's output follows on as the same stream.
    void compress(Block& block) {
        block.size = block.input.size();
        block.crc = static_cast<std::uint32_t>(
            crc32_z(0, reinterpret_cast<const Bytef*>(block.input.data()), block.input.size()));
        block.failed = !m_ready || deflateReset(&m_stream) != Z_OK ||
                       (!block.dictionary.empty() &&
                        deflateSetDictionary(
                            &m_stream, reinterpret_cast<const Bytef*>(block.dictionary.data()),
                            static_cast<uInt>(block.dictionary.size())) != Z_OK) ||
                       !run(block);
        std::string().swap(block.input);
        std::string().swap(block.dictionary);
    }

  private:
    bool run(Block& block) {
        const int flush = block.last ? Z_FINISH : Z_SYNC_FLUSH;
        // Room for incompressible data and the flush marker; more is added should it not do.
        block.output.resize(deflateBound(&m_stream, block.input.size()) + 16);
        m_stream.next_in = reinterpret_cast<Bytef*>(block.input.data());
        m_stream.avail_in = static_cast<uInt>(block.input.size());
        std::size_t produced = 0;
        for (;;) {
            m_stream.next_out = reinterpret_cast<Bytef*>(block.output.data() + produced);
            m_stream.avail_out = static_cast<uInt>(block.output.size() - produced);
            const int result = ::deflate(&m_stream, flush);
            produced = block.output.size() - m_stream.avail_out;
            if (result == Z_STREAM_ERROR) {
                return false;
            }
            const bool complete = block.last ? result == Z_STREAM_END
                                             : m_stream.avail_in == 0 && m_stream.avail_out != 0;
            if (complete) {
                block.output.resize(produced);
                return true;
            }
            block.output.resize(block.output.size() + k_dictionary_bytes);
        }
    }

    z_stream m_stream{};
    bool m_ready = false;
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
                         path.string() + ": zlib deflate failed"};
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
