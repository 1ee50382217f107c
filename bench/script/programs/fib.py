import time
def fib(n):
    if n < 2:
        return n
    else:
        return fib(n - 1) + fib(n - 2)
t = time.perf_counter()
r = fib(30)
print("run %.6f" % (time.perf_counter() - t)); print("result", r)
