"""Training threads on the demo's data: seconds per epoch of the demo's three factorization
rows (WARP; WARP + side features; WARP k-OS + side features) with num_threads=1 (the exact
epoch) and num_threads=2 (the lock-free parallel epoch), on the built-in synthetic set
(1,000 users, 1,700 items, 100,000 interactions; genres and demographics as side
features) split as the demo splits it.

Each row starts from the same model, trained for 5 epochs on one thread and saved; every
measurement loads that model and runs 3 more epochs, the two thread counts interleaved,
best of 5. The ratio is one-thread time over two-thread time, so above 1 means two
threads train faster."""

import io
import time

import halvendrix as hx
from halvendrix import _demo, datasets

ROUNDS = 5
EPOCHS = 3


def main():
    data = datasets.synthetic()
    train, _ = data.split(test_fraction=_demo.TEST_FRACTION, random_state=42)
    fit_part, _ = train.split(test_fraction=_demo.VALIDATION_FRACTION, random_state=43)
    print(f"demo data: {data.n_users} users, {data.n_items} items, {fit_part.nnz} interactions to fit; "
          f"seconds per epoch, best of {ROUNDS}")
    for entry in _demo.default_entries()[:3]:
        model = entry.build(42)
        kwargs = _demo.fit_arguments(model, data, entry.side_features, 1)
        kwargs.pop("num_threads")
        model.fit(fit_part, epochs=5, num_threads=1, **kwargs)
        saved = io.BytesIO()
        model.save(saved)
        times = {1: [], 2: []}
        for _ in range(ROUNDS):
            for threads in times:
                copy = hx.load(io.BytesIO(saved.getvalue()))
                start = time.perf_counter()
                copy.fit_partial(fit_part, epochs=EPOCHS, num_threads=threads, **kwargs)
                times[threads].append((time.perf_counter() - start) / EPOCHS)
        one, two = min(times[1]), min(times[2])
        print(f"{entry.name:28s} 1 thread {one:.3f} s, 2 threads {two:.3f} s; ratio x{one / two:.2f}")


if __name__ == "__main__":
    main()
