import time
def count(n):
    i = 0
    s = 0
    while i < n:
        i = i + 1
        s = s + i % 7
    return s
t = time.process_time()
r = count(5000000)
print("run %.6f" % (time.process_time() - t)); print("result", r)
