import time
def fill(n):
    a = []
    i = 0
    while i < n:
        a.append(i)
        i = i + 1
    s = 0
    i = 0
    while i < n:
        s = s + a[i]
        i = i + 1
    return s
t = time.perf_counter()
r = fill(1000000)
print("run %.6f" % (time.perf_counter() - t)); print("result", r)
