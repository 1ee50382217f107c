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
t = time.process_time()
r = fill(1000000)
print("run %.6f" % (time.process_time() - t)); print("result", r)
