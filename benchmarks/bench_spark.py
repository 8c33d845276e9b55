"""Recommendation on a local Spark against one process: users/s of halvendrix.spark.recommend
for 50,000 users x 20,000 items on local[2] (two tasks of one kernel thread each), against
model.recommend in the driver process on 1 and 2 threads, and the fixed cost of a Spark
job (a recommend for 10 users: broadcast, task start-up, model load in the workers), and
a job that moves the same rows through mapInArrow without any scoring.

Every variant excludes the training items ("train" ships them inside the model; the
"pairs" variant sends them as a DataFrame, shuffled to the users' partitions). Spark
results are written to the no-op sink, so the whole job runs without collecting it.

Sizes are options: python benchmarks/bench_spark.py --users 5000 --items 2000 for a
quick run. Needs the spark extra and Java 17 or newer."""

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


def main():
    args = options()
    from halvendrix import spark as hx_spark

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
    spark.stop()


if __name__ == "__main__":
    main()
