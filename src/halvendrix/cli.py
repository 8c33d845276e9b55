"""The ``halvendrix`` command: run the demo, train, evaluate and recommend from a shell.

Every failure a user can cause (a missing file, a file in an unknown format, a bad option
or value) ends with one line on standard error and exit status 2, never a traceback.
"""

from __future__ import annotations

import argparse
import fnmatch
import glob
import os
import sys
import textwrap
import warnings
from collections.abc import Sequence

__all__ = ["main"]

_EPILOG_DATA = """\
DATA is a MovieLens download you fetched yourself: the 100k folder (u.data, u.item),
a folder with ratings.csv (and movies.csv), or one with ratings.dat (and movies.dat), or
the ratings file itself. The word "synthetic" stands for the built-in generated data set.
"""

MODELS = ("quorvane", "als", "warp-kos", "two-tower")

THREADS_HELP = ("threads for training and scoring, 0 for all cores (default 1). Scores and metrics "
                "are the same for any N; training is reproducible only with 1; factorization "
                "training is faster with more, two-tower training on two cores fastest with 1")


class UsageError(Exception):
    """A problem with the user's input, reported as one line and exit status 2."""


class _Parser(argparse.ArgumentParser):
    """Reports a bad option as one line (with a pointer to --help) instead of usage + error."""

    def error(self, message: str):  # type: ignore[override]
        self.exit(2, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


def _wrap(text: str) -> str:
    return textwrap.fill(text, 88)


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}")
    return value


def _non_negative_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected an integer >= 0, got {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"expected an integer >= 0, got {text!r}")
    return value


def _fraction(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number between 0 and 1, got {text!r}") from None
    if not 0.0 < value < 1.0:
        raise argparse.ArgumentTypeError(f"expected a number between 0 and 1, got {text!r}")
    return value


def _fraction_or_zero(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected 0 or a number between 0 and 1, got {text!r}") from None
    if not 0.0 <= value < 1.0:
        raise argparse.ArgumentTypeError(f"expected 0 or a number between 0 and 1, got {text!r}")
    return value


def _positive_float(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a positive number, got {text!r}") from None
    if not value > 0.0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"expected a positive number, got {text!r}")
    return value


def _finite_float(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
    if value != value or value in (float("inf"), float("-inf")):
        raise argparse.ArgumentTypeError(f"expected a finite number, got {text!r}")
    return value


def build_parser() -> argparse.ArgumentParser:
    """The argument parser of the ``halvendrix`` command (all four subcommands)."""
    parser = _Parser(
        prog="halvendrix",
        description="Train, compare and use recommender models on implicit feedback "
                    "(who interacted with what).",
        epilog="Start with `halvendrix demo`. Each command has its own --help.")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    sub.required = True
    fmt = argparse.RawDescriptionHelpFormatter

    demo = sub.add_parser(
        "demo", formatter_class=fmt,
        help="train and compare every model on a data set and show recommendations",
        description=_wrap("Split the data per user (75% train, 25% test, fixed seed), train a popularity "
                    "baseline, the factorization model (WARP; WARP with side features; WARP k-OS) "
                    "and the two-tower model, each with early stopping on a validation part of "
                    "the training data, then print one table of test metrics and the top-5 "
                    "recommendations for three example users."),
        epilog=_EPILOG_DATA)
    demo.add_argument("--data", metavar="DATA", default="synthetic",
                      help="data set to use (default: the built-in synthetic set)")
    demo.add_argument("--epochs", metavar="N", type=_positive_int,
                      help="train every model for at most N epochs (default: per model, with "
                           "early stopping)")
    demo.add_argument("--plot", metavar="FILE.png",
                      help="write learning curves (precision@10 and AUC per epoch) to this PNG")
    demo.add_argument("--save", metavar="DIR", help="save each trained model as DIR/<model>.npz")
    _min_rating_option(demo)
    demo.add_argument("--threads", metavar="N", type=_non_negative_int, default=1, help=THREADS_HELP)
    demo.add_argument("--seed", metavar="N", type=_non_negative_int, default=42,
                      help="seed of the split, the synthetic data and the models (default 42)")
    size = demo.add_argument_group("size of the synthetic data set")
    size.add_argument("--users", metavar="N", type=_positive_int, default=1000, help="default 1000")
    size.add_argument("--items", metavar="N", type=_positive_int, default=1700, help="default 1700")
    size.add_argument("--interactions", metavar="N", type=_positive_int, default=100_000,
                      help="default 100000")
    demo.set_defaults(run=_run_demo)

    train = sub.add_parser(
        "train", formatter_class=fmt, help="train one model and save it",
        description=_wrap("Hold out --test-fraction of every user's interactions (fixed seed), train "
                    "one model on the rest (early stopping on a further 15% of it), print its "
                    "metrics on the held-out part and save it. `evaluate` with the same DATA "
                    "and split options scores the saved model on the same held-out part.")
        + "\n\n" + _wrap("--test-fraction 0 trains on all of DATA, for use. With --epochs N and no "
                         "--patience, or with --patience 0, it trains exactly N epochs (the demo's "
                         "limit without --epochs); otherwise the 15% cut first chooses the number of "
                         "epochs as above, then a new model is trained on all of DATA for that many "
                         "(with --clusters, on groups computed from all of DATA). Nothing is held "
                         "out, so no metrics are printed."),
        epilog=_EPILOG_DATA)
    train.add_argument("--data", metavar="DATA", required=True, help="data set to train on")
    train.add_argument("--model", required=True, choices=MODELS,
                       help="quorvane: factorization model with WARP loss and side features; "
                            "als: the same model trained by alternating least squares; "
                            "warp-kos: the same with the k-OS loss; two-tower: neural two-tower "
                            "model")
    train.add_argument("--epochs", metavar="N", type=_positive_int, default=None,
                       help="at most N epochs (default: the demo's limit for this model)")
    train.add_argument("--patience", metavar="N", type=_non_negative_int, default=None,
                       help="stop after N epochs without a better validation precision@10, "
                            "keeping the best epoch; 0 trains all epochs and keeps the last "
                            "(default: the demo's patience for this model)")
    train.add_argument("--components", metavar="N", type=_positive_int, default=None,
                       help="latent dimensions (default: the model's default)")
    train.add_argument("--learning-rate", metavar="X", type=_positive_float, default=None,
                       help="learning rate (default: the model's default)")
    train.add_argument("--no-side-features", action="store_true",
                       help="factorization models: use only per-user and per-item parameters")
    train.add_argument("--clusters", action="store_true",
                       help="factorization models: add each user's and item's group of alike "
                            "users (items), from the training interactions, as a side feature")
    _min_rating_option(train)
    _split_options(train, everything=True)
    train.add_argument("--threads", metavar="N", type=_non_negative_int, default=1, help=THREADS_HELP)
    train.add_argument("--save", metavar="FILE.npz", help="where to save the trained model")
    train.set_defaults(run=_run_train)

    evaluate = sub.add_parser(
        "evaluate", formatter_class=fmt, help="score a saved model on held-out data",
        description=_wrap("Split DATA exactly as `train` did (same --test-fraction and --seed) and "
                    "print AUC, precision@K, recall@K and NDCG@K of the model on the held-out "
                    "part, with the training part excluded from its rankings."),
        epilog=_EPILOG_DATA)
    evaluate.add_argument("--model", metavar="FILE.npz", required=True, help="a saved model")
    evaluate.add_argument("--data", metavar="DATA", required=True,
                          help="the data set the model was trained on")
    evaluate.add_argument("--k", metavar="K", type=_positive_int, default=10,
                          help="length of the ranked list (default 10)")
    _min_rating_option(evaluate)
    _split_options(evaluate)
    evaluate.add_argument("--threads", metavar="N", type=_non_negative_int, default=1, help=THREADS_HELP)
    evaluate.set_defaults(run=_run_evaluate)

    recommend = sub.add_parser(
        "recommend", formatter_class=fmt, help="the top-K items of some users or of every user",
        description=_wrap("Print the K best-scoring items for each user, leaving out the items "
                          "the user had in training (including the part `train` set aside to "
                          "choose the number of epochs). User ids are the labels of the data the "
                          "model was trained on (e.g. MovieLens user ids). Items show as their "
                          "titles, with the id in brackets, when the data had titles.")
        + "\n\n" + _wrap("With --output FILE the lists go to a table with the columns user, rank "
                         "(1 = best), item, title (empty without titles) and score, one row per "
                         "recommended item: CSV for a .csv name, Parquet for .parquet (needs pyarrow). "
                         "Users are scored and written in blocks, so --all works on any number of "
                         "users; the file appears only once complete."))
    recommend.add_argument("--model", metavar="FILE.npz", required=True, help="a saved model")
    who = recommend.add_mutually_exclusive_group(required=True)
    who.add_argument("--users", metavar="ID", nargs="+", help="user ids")
    who.add_argument("--all", action="store_true", help="every user of the model, in the model's order")
    recommend.add_argument("--k", metavar="K", type=_positive_int, default=10,
                           help="number of items per user (default 10)")
    recommend.add_argument("--exclude", metavar="FILE",
                           help="also leave out every item a user has in FILE, e.g. the full "
                                "history: ratings in any layout --data reads")
    recommend.add_argument("--output", metavar="FILE",
                           help="write the lists to FILE (.csv or .parquet) instead of printing them")
    recommend.add_argument("--threads", metavar="N", type=_non_negative_int, default=1, help=THREADS_HELP)
    recommend.set_defaults(run=_run_recommend)
    return parser


def _min_rating_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--min-rating", metavar="X", type=_finite_float, default=None,
                        help="MovieLens data: keep only ratings of at least X, e.g. 4 for "
                             "\"liked\" (default: every rating)")


def _split_options(parser: argparse.ArgumentParser, everything: bool = False) -> None:
    parser.add_argument("--test-fraction", metavar="X", type=_fraction_or_zero if everything else _fraction,
                        default=0.25, help="share of every user's interactions held out (default 0.25)"
                                           + ("; 0 trains on all of them" if everything else ""))
    parser.add_argument("--seed", metavar="N", type=_non_negative_int, default=42,
                        help="seed of the split and of the model (default 42)")


def main(argv: Sequence[str] | None = None) -> int:
    """Run the ``halvendrix`` command with ``argv`` (default: ``sys.argv[1:]``).

    Returns the exit status: 0 on success, 2 for a problem with the input (reported as
    one line on standard error).

    Examples
    --------
    >>> from halvendrix.cli import main
    >>> main(["recommend", "--model", "missing.npz", "--users", "1"])
    2
    """
    parser = build_parser()
    args = parser.parse_args(argv)

    def one_line_warning(message, category, filename, lineno, file=None, line=None):
        print(f"halvendrix {args.command}: warning: {_one_line(message)}", file=sys.stderr)

    try:
        with warnings.catch_warnings():
            warnings.showwarning = one_line_warning
            args.run(args)
    except KeyboardInterrupt:
        print(f"halvendrix {args.command}: interrupted", file=sys.stderr)
        return 130
    except (UsageError, ValueError, OSError, ImportError, OverflowError) as error:
        print(f"halvendrix {args.command}: error: {_one_line(error)}", file=sys.stderr)
        return 2
    except MemoryError:
        print(f"halvendrix {args.command}: error: out of memory (try smaller data or settings)", file=sys.stderr)
        return 2
    return 0


def _one_line(error: BaseException) -> str:
    if isinstance(error, OSError) and error.filename is not None and error.strerror:
        return f"{error.filename}: {error.strerror}"
    text = " ".join(str(error).split())
    return text or type(error).__name__


def load_data(spec: str, *, n_users: int = 1000, n_items: int = 1700,
              n_interactions: int = 100_000, seed: int = 42, min_rating: float | None = None):
    """The data set named on the command line: "synthetic" or a MovieLens path."""
    from . import datasets
    if spec == "synthetic":
        if min_rating is not None:
            raise UsageError(f"--min-rating {min_rating:g}: the synthetic data set has no ratings; "
                             f"it applies to MovieLens data")
        return datasets.synthetic(n_users, n_items, n_interactions, random_state=seed)
    if not os.path.exists(spec):
        raise UsageError(f"{spec}: no such file or folder")
    return datasets.load_movielens(spec, min_rating=min_rating)


def _run_demo(args: argparse.Namespace) -> None:
    from . import _demo
    # writing over an input is refused first, whatever else is missing
    outputs = [("--plot", args.plot)] if args.plot is not None else []
    if args.save is not None:
        outputs += [("--save", os.path.join(args.save, entry.slug + ".npz")) for entry in _demo.default_entries()]
    _check_outputs(outputs, data=[args.data])
    if args.plot is not None:
        _demo.check_plot_target(args.plot)
    if args.save is not None and os.path.exists(args.save) and not os.path.isdir(args.save):
        raise UsageError(f"--save {args.save}: exists and is not a folder")
    data = load_data(args.data, n_users=args.users, n_items=args.items,
                     n_interactions=args.interactions, seed=args.seed, min_rating=args.min_rating)
    _demo.run(data, max_epochs=args.epochs, plot=args.plot, save=args.save,
              num_threads=_threads(args.threads), seed=args.seed, data_name=args.data)


def _make_model(args: argparse.Namespace):
    import halvendrix as hx
    settings = {"random_state": args.seed}
    if args.learning_rate is not None:
        settings["learning_rate"] = args.learning_rate
    if args.model == "two-tower":
        if args.components is not None:
            settings["embedding_dim"] = settings["output_dim"] = args.components
        return hx.TwoTower(**settings)
    if args.components is not None:
        settings["no_components"] = args.components
    if args.model == "als":
        if "learning_rate" in settings:
            raise UsageError("--learning-rate: the least-squares trainer (--model als) has no learning rate")
        return hx.QuorvaneALS(**settings)
    return hx.Quorvane(loss="warp" if args.model == "quorvane" else "warp-kos", **settings)


def _run_train(args: argparse.Namespace) -> None:
    import halvendrix as hx
    from . import _demo
    if args.clusters and args.model == "two-tower":
        raise ValueError("--clusters adds side features, which the two-tower model does not use; "
                         "use it with --model quorvane or warp-kos")
    if args.save is not None:
        _check_writable(args.save)
        _check_outputs([("--save", args.save)], data=[args.data])
    data = load_data(args.data, seed=args.seed, min_rating=args.min_rating)
    everything = args.test_fraction == 0
    train, test = (data, None) if everything else data.split(test_fraction=args.test_fraction,
                                                             random_state=args.seed)
    model = _make_model(args)
    rule = _demo.stopping_rule(args.model, side_features=args.clusters or not args.no_side_features)
    max_epochs = args.epochs if args.epochs is not None else rule.max_epochs
    patience = args.patience if args.patience is not None else rule.patience
    threads = _threads(args.threads)
    if everything and (args.patience == 0 or (args.epochs is not None and args.patience is None)):
        # a fixed number of epochs on everything: nothing to choose, so no validation cut
        part, side_features = _training_features(args, data)
        model.fit(part, epochs=max_epochs, progress=True, **_demo.fit_arguments(model, data, side_features, threads))
        print(f"epochs: {max_epochs} on all {data.nnz} interactions (nothing held out, so no metrics)")
    else:
        fit_part, validation = train.split(test_fraction=_demo.VALIDATION_FRACTION, random_state=args.seed + 1)
        fit_part, side_features = _training_features(args, fit_part)
        _, run, kept = _demo.fit_with_validation(
            model, data, fit_part, validation, side_features=side_features, max_epochs=max_epochs,
            patience=patience, num_threads=threads, progress=True)
        stopped = patience and kept is not None and run - kept >= patience
        chosen = (f"epochs: {run} run, epoch {kept} kept" + (f" (best validation precision@10, then {patience} "
                                                              f"without improvement)" if stopped else ""))
        if everything:
            # the number of epochs the validation cut chose, trained again on everything
            epochs = kept or run
            print(f"{chosen}; training again on all {data.nnz} interactions for {epochs} epochs "
                  f"(nothing held out, so no metrics)")
            model = _make_model(args)
            part, side_features = _training_features(args, data)
            model.fit(part, epochs=epochs, progress=True, **_demo.fit_arguments(model, data, side_features, threads))
        else:
            metrics = _print_metrics(model, test, train, k=10, num_threads=threads)
            print(chosen)
            # the yardstick every model must clear, so that a model below it never passes silently
            baseline = hx.evaluate(hx.Popularity().fit(train), test, train=train, k=10, num_threads=threads)
            behind = [name for name in metrics if not metrics[name] > baseline[name]]
            print("popularity on the same split: " + "  ".join(f"{name} {value:.4f}"
                                                               for name, value in baseline.items())
                  + (f" (this model is not above it on {', '.join(behind)})" if behind else ""))
    if args.save is not None:
        model.save(args.save)
        print(f"saved to {args.save}")


def _training_features(args: argparse.Namespace, part):
    """(the interactions a model is fitted on, whether it uses side features): with
    --clusters, ``part`` gains its users' and items' groups, computed from ``part`` alone
    (so that a validation cut or held-out part stays out of them)."""
    import halvendrix as hx
    side_features = not args.no_side_features
    if not args.clusters:
        return part, side_features
    if not side_features:
        part = hx.Interactions(part.matrix, part.user_labels, part.item_labels, timestamps=part.timestamps,
                               item_names=part.item_names)
    return part.with_cluster_features(random_state=args.seed), True


def _run_evaluate(args: argparse.Namespace) -> None:
    model = _load_model(args.model)
    data = load_data(args.data, seed=args.seed, min_rating=args.min_rating)
    train, test = data.split(test_fraction=args.test_fraction, random_state=args.seed)
    _check_same_labels(model, data, args)
    _print_metrics(model, test, train, k=args.k, num_threads=_threads(args.threads))


# Users scored and written at a time by `recommend`.
RECOMMEND_BLOCK = 1024


def _run_recommend(args: argparse.Namespace) -> None:
    import numpy as np
    from tqdm.auto import tqdm
    target = _output_target(args.output, [args.model, args.exclude]) if args.output is not None else None
    if target is not None:
        _check_outputs([("--output", target)], data=[args.exclude] if args.exclude else [], files=[args.model])
    model = _load_model(args.model)
    if args.all:
        labels = model.user_labels_ if model.user_labels_ is not None else np.arange(model.n_users_)
        shown, users = [str(u) for u in labels.tolist()], labels
    else:
        users = _parse_user_ids(model, args.users)
        _check_known_users(model, users)
        shown = args.users
    exclude = model._exclude_matrix(_history(model, args.exclude) if args.exclude is not None else "train")
    rows = model._user_rows(users)
    k = min(args.k, model.n_items_)
    users = np.asarray(users, dtype=object)
    writer = _ListsFile(target, model) if target is not None else None
    bar = tqdm(total=len(rows), desc="recommend", unit="user", disable=writer is None)
    try:
        for start in range(0, len(rows), RECOMMEND_BLOCK):
            block = rows[start:start + RECOMMEND_BLOCK]
            items, scores = model._recommend_rows(block, k, exclude, _check_threads(args.threads, len(block)))
            if writer is not None:
                writer.write(users[start:start + len(block)], items, scores)
            else:
                _print_lists(model, shown[start:start + len(block)], items, scores)
            bar.update(len(block))
        if writer is not None:
            writer.finish()
    finally:
        bar.close()
        if writer is not None:
            writer.discard()   # after finish there is nothing left; after a failure, the partial file
    if writer is not None:
        print(f"top {k} of {len(rows)} users written to {target}")


def _check_threads(n: int, work: int) -> int:
    from ._data import check_num_threads
    return check_num_threads(_threads(n), "--threads", work=work)


def _print_lists(model, users: Sequence[str], rows, scores) -> None:
    """One line per user: its items (titles with the id in brackets where the data had
    titles) and their scores."""
    items = model._item_output(rows)
    names = model.describe_items(items) if getattr(model, "item_names_", None) is not None else None
    for n, (user, row, row_scores) in enumerate(zip(users, items, scores)):
        listed = [(f"{names[n, j]} [{item}]" if names is not None and names[n, j] != str(item) else f"{item}")
                  + f" ({score:.3f})" for j, (item, score) in enumerate(zip(row, row_scores))
                  if score != float("-inf")]
        print(f"{user}: {'; '.join(listed) if listed else '(no items left to recommend)'}")


def _output_target(path: str, inputs: Sequence[str | None]) -> str:
    """Check a --output target before any work: a .csv or .parquet name in a writable
    folder, not a folder, never one of the command's input files."""
    _check_writable(path, "--output", "recs.csv")
    suffix = os.path.splitext(path)[1].lower()
    if suffix not in (".csv", ".parquet"):
        raise UsageError(f"--output {path}: expected a file name ending in .csv or .parquet")
    for given in inputs:
        if given is not None and os.path.exists(path) and os.path.exists(given) and os.path.samefile(path, given):
            raise UsageError(f"--output {path}: is an input of this command ({given}); choose another file")
    if suffix == ".parquet":
        try:
            import pyarrow.parquet  # noqa: F401
        except ImportError:
            raise ImportError(f"--output {path}: Parquet needs pyarrow: pip install pyarrow "
                              f"(or write a .csv file)") from None
    return path


class _ListsFile:
    """The user, rank, item, title, score table `recommend --output` writes, block by block,
    into a temporary file beside the target that replaces it only once complete (a failed
    or interrupted run leaves no partial table and keeps any earlier file)."""

    COLUMNS = ("user", "rank", "item", "title", "score")

    def __init__(self, path: str, model):
        import tempfile
        self.path, self.model = path, model
        self.parquet = path.lower().endswith(".parquet")
        handle, self.temp = tempfile.mkstemp(prefix=".recommend-", suffix=os.path.splitext(path)[1],
                                             dir=os.path.dirname(os.path.abspath(path)))
        os.close(handle)
        if self.parquet:
            import pyarrow as pa
            import pyarrow.parquet as pq

            def kind(labels):   # the column type of the labels (row numbers without labels)
                if labels is None or len(labels) == 0:
                    return pa.int64()
                if labels.dtype != object:
                    return pa.from_numpy_dtype(labels.dtype)
                return pa.array(labels[:1].tolist()).type   # str or bytes, one kind for all

            self.schema = pa.schema([("user", kind(model.user_labels_)), ("rank", pa.int32()),
                                     ("item", kind(model.item_labels_)), ("title", pa.string()),
                                     ("score", pa.float32())])
            self._out = pq.ParquetWriter(self.temp, self.schema)
        else:
            import csv
            self._out = open(self.temp, "w", newline="", encoding="utf-8")
            self._csv = csv.writer(self._out)
            self._csv.writerow(self.COLUMNS)

    def write(self, users, rows, scores) -> None:
        """One block: ``users`` (labels, one per row of ``rows``), their item rows (-1 for an
        empty slot, left out) and scores."""
        import numpy as np
        filled = rows >= 0
        user = np.repeat(np.asarray(users, dtype=object), filled.sum(axis=1)).tolist()
        rank = (np.nonzero(filled)[1] + 1).tolist()
        item_rows = rows[filled]
        item = self.model._item_output(item_rows).tolist()
        names = getattr(self.model, "item_names_", None)
        title = names[item_rows].tolist() if names is not None else [None] * len(item_rows)
        score = scores[filled].astype(np.float32)
        if self.parquet:
            import pyarrow as pa
            self._out.write_table(pa.table([user, rank, item, title, score], schema=self.schema))
        else:
            # str of a float32 is the shortest text that reads back as the same float32
            self._csv.writerows(zip(user, rank, item, ["" if t is None else t for t in title],
                                    score.astype(str).tolist()))

    def finish(self) -> None:
        self._out.close()
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(self.temp, 0o666 & ~umask)   # the permissions of a file opened for writing, not mkstemp's
        os.replace(self.temp, self.path)
        self.temp = None

    def discard(self) -> None:
        """Remove the temporary file unless :meth:`finish` has put it in place."""
        if self.temp is not None:
            self._out.close()
            os.remove(self.temp)


def _history(model, path: str):
    """The model's training interactions joined with the (user, item) pairs of a ratings
    file, as a matrix of the model's shape; pairs of users or items the model does not
    know are left out (they cannot be recommended anyway)."""
    import numpy as np
    import scipy.sparse as sp
    if not os.path.exists(path):
        raise UsageError(f"--exclude {path}: no such file or folder")
    from . import datasets
    users, items, _ = datasets.load_movielens(path).to_pairs()
    known = np.ones(len(users), bool)
    for values, labels in ((users, model.user_labels_), (items, model.item_labels_)):
        if labels is not None:
            known &= np.isin(values, labels)
        else:
            known &= (values >= 0) & (values < (model.n_users_ if values is users else model.n_items_))
    if not known.any():
        raise UsageError(f"--exclude {path}: none of its (user, item) pairs has a user and an item of "
                         f"this model")
    rows, cols = model._user_rows(users[known]), model._item_rows(items[known])
    pairs = sp.csr_matrix((np.ones(len(rows), np.float32), (rows, cols)), shape=(model.n_users_, model.n_items_))
    return ((pairs + model.train_matrix_) > 0).astype(np.float32)


def _threads(n: int) -> int:
    """0 on the command line means every core."""
    return n if n > 0 else (os.cpu_count() or 1)


def _load_model(path: str):
    import halvendrix as hx
    if not os.path.isfile(path):
        raise UsageError(f"{path}: no such file")
    return hx.load(path)


def _check_writable(path: str, option: str = "--save", example: str = "model.npz") -> None:
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise UsageError(f"{option} {path}: folder {folder} does not exist")
    if os.path.isdir(path):
        raise UsageError(f"{option} {path}: is a folder; give a file name such as {os.path.join(path, example)}")
    if not os.access(folder, os.W_OK):
        raise UsageError(f"{option} {path}: folder {folder} is not writable")


def _check_outputs(outputs: Sequence[tuple[str, str]], data: Sequence[str] = (), files: Sequence[str] = ()) -> None:
    """Refuse, before any work, an output (option, path) that would write over something the
    command reads: a ``data`` set's ratings file or a side file read beside it (present or
    not), any file inside a data folder, or one of the input ``files``. Paths are compared
    resolved (a symbolic link to an input is the input), existing files also as files (so is
    a hard link)."""
    if not outputs:
        return
    from . import datasets
    folders, sides, inputs = [], [], [os.path.realpath(f) for f in files if os.path.exists(f)]
    for spec in data:
        if spec == "synthetic" or not os.path.exists(spec):
            continue   # generated data, or a path the loader reports as missing
        ratings, patterns = datasets._sources(spec)
        if os.path.isdir(spec):
            folders.append(os.path.realpath(spec))
        side = os.path.realpath(ratings.parent)
        sides.append((side, patterns))
        inputs += [os.path.realpath(ratings)] + [f for p in patterns for f in glob.glob(os.path.join(
            glob.escape(side), p)) if os.path.isfile(f)]
    for option, target in outputs:
        real = os.path.realpath(target)
        where, name = os.path.split(real)
        inside = next((f for f in folders if os.path.commonpath([real, f]) == f), None)
        if inside is not None:
            raise UsageError(f"{option} {target}: is inside the data folder {inside}, which this command reads; "
                             f"write it elsewhere")
        read = real in inputs or any(where == side and any(fnmatch.fnmatchcase(name, p) for p in patterns)
                                     for side, patterns in sides)
        if read or (os.path.isfile(real) and any(os.path.samefile(real, f) for f in inputs)):
            raise UsageError(f"{option} {target}: is a file this command reads; write it elsewhere")


def _check_same_labels(model, data, args) -> None:
    """Refuse data other than the model's: its users and items must be the model's, the same
    ids in the same order (the library would score users it does not know as new ones)."""
    if (model.n_users_, model.n_items_) != data.shape:
        raise UsageError(f"{args.model} was trained on {model.n_users_} users x {model.n_items_} "
                         f"items, but {args.data} has {data.n_users} x {data.n_items} (pass the data options "
                         f"it was trained with, e.g. the same --min-rating)")
    if not model._same_labels(data):
        counts = []
        for what, ours, theirs in (("users", model.user_labels_, data.user_labels),
                                   ("items", model.item_labels_, data.item_labels)):
            known = set(ours.tolist()) if ours is not None else set()
            other = sum(x not in known for x in theirs.tolist()) if theirs is not None else len(known)
            counts.append(f"{other} of its {len(theirs) if theirs is not None else len(known)} {what}")
        raise UsageError(f"{args.model} was trained on other users or items than {args.data} has "
                         f"({' and '.join(counts)} are not the model's, or in another order); pass the data "
                         f"it was trained with")


def _parse_user_ids(model, ids: Sequence[str]) -> list:
    """Command-line ids as the model's label type (MovieLens ids are integers)."""
    import numpy as np
    labels = getattr(model, "user_labels_", None)
    integer = labels is None or (len(labels) > 0 and isinstance(labels[0], (int, np.integer)))
    if not integer:
        return list(ids)
    try:
        return [int(i) for i in ids]
    except ValueError:
        bad = next(i for i in ids if not i.lstrip("-").isdigit())
        raise UsageError(f"--users: this model's user ids are integers, got {bad!r}") from None


def _check_known_users(model, users: list) -> None:
    """Refuse ids the model has no user for, naming them as the user typed them."""
    import numpy as np
    labels = model.user_labels_
    known = set(labels.tolist()) if labels is not None else set(range(model.n_users_))
    unknown = [str(u) for u in users if u not in known]
    if unknown:
        span = ""
        if labels is None:
            span = f", rows 0 to {model.n_users_ - 1}"
        elif len(labels) and np.issubdtype(labels.dtype, np.integer):
            span = f", ids {labels.min()} to {labels.max()}"
        raise UsageError(f"--users: {', '.join(unknown)}: not a user of this model (it knows "
                         f"{model.n_users_} users{span})")


def _print_metrics(model, test, train, *, k: int, num_threads: int) -> dict:
    import halvendrix as hx
    metrics = hx.evaluate(model, test, train=train, k=k, num_threads=num_threads)
    print("  ".join(f"{name} {value:.4f}" for name, value in metrics.items()))
    return metrics


if __name__ == "__main__":
    sys.exit(main())
