import time
def work(rounds):
    line = ""
    k = 1
    while k <= 500:
        if k > 1:
            line = line + ";"
        line = line + str(k * 7)
        k = k + 1
    total = 0
    same = 0
    r = 0
    while r < rounds:
        rest = line
        joined = ""
        p = rest.find(";")
        while p >= 0:
            field = rest[:p]
            total = total + int(field)
            joined = joined + field + ";"
            rest = rest[p + 1:]
            p = rest.find(";")
        total = total + int(rest)
        joined = joined + rest
        if joined == line:
            same = same + 1
        r = r + 1
    return str(total) + " " + str(same)
t = time.process_time()
r = work(3000)
print("run %.6f" % (time.process_time() - t)); print("result", r)
