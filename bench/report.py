"""The reports: each round's figures per side, and a row's summary of
medians and per-round ratios tarvex / baseline."""

import statistics

# ---------------------------------------------------------------- reporting


def med(xs):
    xs = [x for x in xs if x is not None and x == x]
    return statistics.median(xs) if xs else None


def fmt_ratio(xs):
    xs = [x for x in xs if x is not None and x == x]
    if not xs:
        return "-"
    m = statistics.median(xs)
    return f"{m:.3f}" if len(xs) == 1 else f"{m:.3f} ({min(xs):.2f}-{max(xs):.2f})"


def ms(x):
    return "-" if x is None or x != x else f"{x:.2f}"


def rate_text(rate):
    return f"{rate:,.3f}" if rate < 10 else f"{rate:,.1f}"


def mib(kib):
    return "-" if kib is None else f"{kib / 1024:.1f}"


# The figures of a side's round beyond its streams, in the order printed:
# each is printed when its key has a value.
ROUND_FIGURES = (
    ("cpu_us", lambda res: f"CPU/request {res['cpu_us']:.1f} us"),
    ("own_us", lambda res: f"the server's own {res['own_us']:.1f} us"),
    ("cores", lambda res: f"CPUs busy {res['cores']:.2f}"),
    ("daemon_cores", lambda res: f"the daemon's CPUs busy {res['daemon_cores']:.2f} ({res['daemon_us']:.1f} us/request)"),
    ("balancer_cores",
     lambda res: f"the balancer's CPUs busy {res['balancer_cores']:.2f}, the client's {res['client_cores']:.2f}"),
    ("hwm", lambda res: f"peak RSS {mib(res['hwm'])} MiB ({mib(res['hwm_tree'])} with children), "
                        f"after {mib(res['rss'])} MiB ({mib(res['rss_tree'])})"),
    ("children_s", lambda res: f"children started {res['children_s']:.1f}/s"),
    ("syscalls", lambda res: f"system calls/request {res['syscalls']:.2f}"),
    ("bytes_per_idle", lambda res: f"{res['bytes_per_idle']:.0f} bytes per idle connection"),
)


def print_round(r, name, res):
    for sname, s in res["streams"].items():
        extra = f" max {s['max']:.2f} ms" if "max" in s else ""
        err = f"  [{s['errors']}]" if s["errors"] else ""
        print(f"    round {r} {name:8} {sname:24} {rate_text(s['rate']):>10}/s  p50 {ms(s['p50']):>8} ms  "
              f"p99 {ms(s['p99']):>8} ms{extra}{err}")
    bits = [text(res) for key, text in ROUND_FIGURES if res.get(key) is not None]
    if bits:
        print(f"    round {r} {name:8} " + "; ".join(bits))


def summary(row, sides, results):
    base, ours = sides[1].name, sides[0].name
    print(f"  summary of {len(results[ours])} rounds (medians; ratios {ours}/{base}, medians of per-round "
          f"ratios with their range):")
    for sname in results[ours][0]["streams"]:
        def vals(side, key, name=sname):
            return [r["streams"][name][key] if name in r["streams"] else None for r in results[side]]
        # The baseline's stream of the same name, or of the same place in
        # its own list (its streams may differ, as for the auth rows).
        base_names = list(results[base][0]["streams"])
        idx = list(results[ours][0]["streams"]).index(sname)
        ours_names = list(results[ours][0]["streams"])
        bname = sname if sname in base_names else (
            base_names[idx] if len(base_names) == len(ours_names) else None)
        line = f"    {sname:24}"
        for side, name in ((ours, sname), (base, bname)):
            if name is None:
                line += f"  {side}: -"
                continue
            rate, p50, p99 = (med(vals(side, k, name)) for k in ("rate", "p50", "p99"))
            line += f"  {side}: {rate_text(rate)}/s p50 {ms(p50)} p99 {ms(p99)} ms"
        if bname is not None:
            def ratio(key):
                return [a["streams"][sname][key] / b["streams"][bname][key]
                        for a, b in zip(results[ours], results[base])
                        if bname in b["streams"] and b["streams"][bname][key]]
            print(line)
            print(f"    {'':24}  throughput {fmt_ratio(ratio('rate'))}, p50 {fmt_ratio(ratio('p50'))}, "
                  f"p99 {fmt_ratio(ratio('p99'))}" + (f" (against {bname})" if bname != sname else ""))
        else:
            print(line)
    for side in (ours, base):
        rs = results[side]
        bits = []
        cpu = med([r["cpu_us"] for r in rs])
        if cpu is not None:
            bits.append(f"CPU/request {cpu:.1f} us")
        own = med([r.get("own_us") for r in rs])
        if own is not None:
            bits.append(f"the server's own {own:.1f} us")
        cores = med([r.get("cores") for r in rs])
        if cores is not None:
            bits.append(f"CPUs busy {cores:.2f}")
        if rs[0].get("hwm") is not None:
            bits.append(f"peak RSS {mib(med([r['hwm'] for r in rs]))} MiB ({mib(med([r['hwm_tree'] for r in rs]))} "
                        f"with children), after {mib(med([r['rss'] for r in rs]))} MiB "
                        f"({mib(med([r['rss_tree'] for r in rs]))})")
        if rs[0].get("children_s") is not None:
            bits.append(f"children started {med([r['children_s'] for r in rs]):.1f}/s")
        if rs[0].get("syscalls") is not None:
            bits.append(f"system calls/request {med([r['syscalls'] for r in rs]):.2f}")
        if rs[0].get("bytes_per_idle") is not None:
            bits.append(f"{med([r['bytes_per_idle'] for r in rs]):.0f} bytes per idle connection")
        if bits:
            print(f"    {side}: " + "; ".join(bits))
    # Per request, the sides compare only over the same endpoints.
    same = len(results[ours][0]["streams"]) == len(results[base][0]["streams"])
    cpu_ratio = [a["cpu_us"] / b["cpu_us"] for a, b in zip(results[ours], results[base])
                 if same and a["cpu_us"] and b["cpu_us"]]
    if cpu_ratio:
        print(f"    CPU per request {ours}/{base}: {fmt_ratio(cpu_ratio)}")
    own_ratio = [a["own_us"] / b["own_us"] for a, b in zip(results[ours], results[base])
                 if a.get("own_us") and b.get("own_us")]
    if own_ratio:
        print(f"    the server's own CPU per request {ours}/{base}: {fmt_ratio(own_ratio)}")
    idle_ratio = [a["bytes_per_idle"] / b["bytes_per_idle"] for a, b in zip(results[ours], results[base])
                  if a.get("bytes_per_idle") and b.get("bytes_per_idle")]
    if idle_ratio:
        print(f"    bytes per idle connection {ours}/{base}: {fmt_ratio(idle_ratio)}")
    mark = " (against the row's own baseline)" if sides[1].name == "against" else ""
    print(f"  goal{mark}: {row['goal']}")


def summary_scale_out(run, sides, results):
    """Each side's medians, then the medians of per-round ratios: the most
    instances against one, and through the daemon against local files."""
    row, plan = run.row, run.plan
    print(f"  summary of {len(results[sides[0].name])} rounds (medians; ratios are medians of per-round "
          f"ratios with their range):")
    for side in sides:
        rs = results[side.name]
        (stream,) = rs[0]["streams"]
        rate, p50, p99 = (med([r["streams"][stream][k] for r in rs]) for k in ("rate", "p50", "p99"))
        line = (f"    {side.name:10} {stream:10} {rate_text(rate):>10}/s  p50 {ms(p50)} p99 {ms(p99)} ms; "
                f"instances' CPUs busy {med([r['cores'] for r in rs]):.2f} ({med([r['cpu_us'] for r in rs]):.1f} "
                f"us/request)")
        if side.daemon:
            line += (f"; the daemon's {med([r['daemon_cores'] for r in rs]):.2f} of {len(plan['daemon'])}"
                     f" ({med([r['daemon_us'] for r in rs]):.1f} us/request)")
        print(line + f"; the balancer's {med([r['balancer_cores'] for r in rs]):.2f} of {len(plan['balancer'])}, "
              f"the client's {med([r['client_cores'] for r in rs]):.2f} of {len(run.client)}")
    by = {(s.daemon, s.count): s.name for s in sides}

    def ratios(a, b, key):
        (stream_a,), (stream_b,) = results[a][0]["streams"], results[b][0]["streams"]
        return fmt_ratio([x["streams"][stream_a][key] / y["streams"][stream_b][key]
                          for x, y in zip(results[a], results[b]) if y["streams"][stream_b][key]])

    one, most = min(row["instances"]), max(row["instances"])
    for daemon in (True, False):
        a, b = by[(daemon, most)], by[(daemon, one)]
        print(f"    {a} / {b}: throughput {ratios(a, b, 'rate')}, p99 {ratios(a, b, 'p99')}")
    for n in row["instances"]:
        a, b = by[(True, n)], by[(False, n)]
        print(f"    {a} / {b}: throughput {ratios(a, b, 'rate')}, p99 {ratios(a, b, 'p99')}")
    print(f"  goal: {row['goal']}")


