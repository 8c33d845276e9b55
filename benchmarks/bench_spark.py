"""Recommendation on a local Spark against one process: users/s of halvendrix.spark.recommend
for 50,000 users x 20,000 items on local[2] (two tasks of one kernel thread each), against
model.recommend in the driver process on 1 and 2 threads, and the fixed cost of a Spark
job (a recommend for 10 users: broadcast, task start-up, model load in the workers), and
a job that moves the same rows through mapInArrow without any scoring.

Every variant excludes the training items ("train" ships them inside the model; the
"pairs" variant sends them as a DataFrame, shuffled to the users' partitions). Spark
results are written to the no-op sink, so the whole job runs without collecting it.

Training (--training 1000000,10000000): seconds per iteration of halvendrix.spark.fit_als
on local[2] (both solvers) against QuorvaneALS.fit in one process on 2 threads, on
generated interactions; the models are checked equal bit for bit. The Spark time is split
into its fixed part (jobs per iteration times the cost of an empty job) and the rest
(moving each block's vectors through Spark's cache between jobs, and the solves).

Sizes are options: python benchmarks/bench_spark.py --users 5000 --items 2000 for a
quick run; --training 1000000 --skip-recommend for the training rows alone. Needs the
spark extra and Java 17 or newer."""

import argparse
import os
import sys
import time

import io

import numpy as np
import pandas as pd
import pyarrow as pa

import halvendrix as hx
from harness import interleaved, power_law_items


def options(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--users", type=int, default=50000)
    p.add_argument("--items", type=int, default=20000)
    p.add_argument("--per-user", type=int, default=20, help="training interactions per user (mean)")
    p.add_argument("--components", type=int, default=32)
    p.add_argument("--k", type=int, default=10)
    p.add_argument("--partitions", type=int, default=4)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--training", default="", help="comma-separated interaction counts for the training rows")
    p.add_argument("--train-components", type=int, default=64)
    p.add_argument("--train-epochs", type=int, default=2)
    p.add_argument("--skip-recommend", action="store_true")
    return p.parse_args(argv)


def session():
    os.environ["PYSPARK_PYTHON"] = sys.executable     # workers must run this interpreter
    os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
    from pyspark.sql import SparkSession

    spark = (SparkSession.builder.master("local[2]").appName("halvendrix-bench")
             .config("spark.ui.enabled", "false").config("spark.ui.showConsoleProgress", "false")
             .config("spark.driver.host", "127.0.0.1").config("spark.driver.bindAddress", "127.0.0.1")
             .config("spark.driver.memory", "4g").config("spark.sql.shuffle.partitions", "4")
             .config("spark.sql.execution.arrow.pyspark.enabled", "true")
             .getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    return spark


def empty_job_seconds(spark, runs=5):
    sc = spark.sparkContext
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        sc.parallelize(range(4), 4).map(lambda x: x).collect()
        times.append(time.perf_counter() - start)
    return float(np.median(times))


def training(spark, args):
    from halvendrix import spark as hx_spark

    empty = empty_job_seconds(spark)
    print(f"\ntraining, QuorvaneALS no_components {args.train_components}, {args.train_epochs} iterations, "
          f"one process on 2 threads against Spark local[2] (4 partitions); an empty Spark job: {empty * 1e3:.0f} ms")
    for n in [int(x) for x in args.training.split(",") if x]:
        data = hx.datasets.synthetic(n_users=n // 20, n_items=max(2000, n // 50), n_interactions=n, random_state=0)
        coo = data.matrix.tocoo()
        users, items = data.user_labels[coo.row], data.item_labels[coo.col]
        same = hx.Interactions.from_records(users, items, coo.data)   # the labels Spark sees
        df = spark.createDataFrame(pd.DataFrame({"user": users.astype(str), "item": items.astype(str),
                                                 "w": coo.data.astype(np.float64)})).repartition(4).cache()
        df.count()
        print(f"{same.matrix.nnz:,} interactions, {same.matrix.shape[0]:,} users, {same.matrix.shape[1]:,} items")
        for solver in ("cg", "exact"):
            settings = dict(no_components=args.train_components, solver=solver, random_state=0)
            local = hx.QuorvaneALS(**settings).fit(same, epochs=args.train_epochs, num_threads=2)
            start = time.perf_counter()
            remote = hx_spark.fit_als(df, weight_col="w", epochs=args.train_epochs, num_partitions=4, **settings)
            total = time.perf_counter() - start
            equal = all(np.array_equal(local._arrays[k].view(np.uint32), remote._arrays[k].view(np.uint32))
                        for k in local._arrays)
            t_local = float(np.median([h["seconds"] for h in local.history_]))
            t_spark = float(np.median([h["seconds"] for h in remote.history_]))
            jobs = 2 * (2 + 2 * settings.get("cg_steps", 5)) if solver == "cg" else 4
            print(f"  {solver:<5} one process {t_local:7.2f} s/iteration   Spark {t_spark:7.2f} s/iteration "
                  f"(x{t_spark / t_local:.1f}; {jobs} jobs, fixed part ~{jobs * empty:.1f} s; set-up "
                  f"{total - sum(h['seconds'] for h in remote.history_):.1f} s)   same bits: {equal}")
        df.unpersist()


def main():
    args = options()
    from halvendrix import spark as hx_spark

    if args.skip_recommend:
        spark = session()
        training(spark, args)
        spark.stop()
        return

    rng = np.random.default_rng(0)
    start = time.perf_counter()
    train = power_law_items(rng, args.users, args.items, args.per_user)
    model = hx.Quorvane(no_components=args.components, random_state=0).fit(train, epochs=1)
    print(f"model: {args.users:,} users x {args.items:,} items, {train.nnz:,} training interactions, "
          f"no_components {args.components}, k {args.k} (built in {time.perf_counter() - start:.1f} s)")
    saved = io.BytesIO()
    model.save(saved)
    print(f"broadcast per job (the saved model, training interactions included): {len(saved.getvalue()) / 2**20:.1f} MiB")

    start = time.perf_counter()
    spark = session()
    print(f"Spark session start-up: {time.perf_counter() - start:.1f} s (once per application)")
    users = spark.range(args.users, numPartitions=args.partitions).selectExpr("CAST(id AS INT) AS user").cache()
    users.count()
    coo = train.tocoo()
    pairs = spark.createDataFrame(pd.DataFrame({"user": coo.row.astype(np.int32), "item": coo.col.astype(np.int32)}))
    pairs = pairs.repartition(args.partitions).cache()
    pairs.count()
    tiny = spark.range(10, numPartitions=2).selectExpr("CAST(id AS INT) AS user").cache()
    tiny.count()
    all_users = np.arange(args.users, dtype=np.int32)

    def run(frame, **kw):
        hx_spark.recommend(model, frame, k=args.k, **kw).write.format("noop").mode("overwrite").save()

    k = args.k

    def rows_only(batches):
        # the same rows out as recommend, without the model or the kernel
        for batch in batches:
            n = batch.num_rows
            yield pa.RecordBatch.from_arrays(
                [pa.array(np.repeat(batch.column(0).to_numpy(), k)), pa.array(np.zeros(n * k, np.int32)),
                 pa.array(np.zeros(n * k, np.float32)), pa.array(np.tile(np.arange(1, k + 1, dtype=np.int32), n))],
                names=["user", "item", "score", "rank"])

    def plumbing():
        users.mapInArrow(rows_only, "user int, item int, score float, rank int") \
            .write.format("noop").mode("overwrite").save()

    start = time.perf_counter()
    run(tiny, exclude="train")
    first = time.perf_counter() - start
    t = interleaved(args.runs, {
        "spark_fixed": lambda: run(tiny, exclude="train"),
        "spark_train": lambda: run(users, exclude="train"),
        "spark_pairs": lambda: run(users, exclude=pairs),
        "spark_plumbing": plumbing,
        "local_1": lambda: model.recommend(all_users, k=args.k, exclude="train", num_threads=1),
        "local_2": lambda: model.recommend(all_users, k=args.k, exclude="train", num_threads=2),
    })
    print(f"fixed cost of a job (recommend for 10 users): {t['spark_fixed'] * 1e3:,.0f} ms "
          f"(first job of the session: {first * 1e3:,.0f} ms)")
    print(f"recommend, {args.users:,} users, median of {args.runs}:")
    rows = [("Spark local[2], exclude='train'", "spark_train"), ("Spark local[2], exclude=pairs", "spark_pairs"),
            ("Spark local[2], rows only, no model", "spark_plumbing"), ("one process, 1 thread", "local_1"), ("one process, 2 threads", "local_2")]
    for label, key in rows:
        print(f"  {label:<36} {t[key]:8.2f} s  {args.users / t[key]:>10,.0f} users/s")
    print(f"Spark local[2] / one process on 2 threads, time: x{t['spark_train'] / t['local_2']:.2f} (exclude='train'), "
          f"x{t['spark_pairs'] / t['local_2']:.2f} (exclude=pairs)")
    print(f"share of the Spark exclude='train' job that is fixed cost: {t['spark_fixed'] / t['spark_train']:.0%}; "
          f"that moving the same rows through Spark without scoring costs: "
          f"{t['spark_plumbing'] / t['spark_train']:.0%}")
    if args.training:
        training(spark, args)
    spark.stop()


if __name__ == "__main__":
    main()
